// Russian money, counts and times as the console writes them.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { count, qty, tenge, when } from '../src/format.js'

const THIN = '\u202f'

test('amount texts become tenge with thin-space thousands and a decimal comma', () => {
  const cases = [
    ['0.00', `0,00${THIN}₸`],
    ['5.5', `5,50${THIN}₸`],
    ['999.99', `999,99${THIN}₸`],
    ['1234.50', `1${THIN}234,50${THIN}₸`],
    ['1234567.00', `1${THIN}234${THIN}567,00${THIN}₸`],
    ['-1500.00', `−1${THIN}500,00${THIN}₸`],
    ['12', `12,00${THIN}₸`],
    ['92233720368547758.07', `92${THIN}233${THIN}720${THIN}368${THIN}547${THIN}758,07${THIN}₸`],
    ['', '—'],
    [undefined, '—'],
    ['abc', 'abc'],
  ]
  for (const [text, want] of cases) assert.equal(tenge(text), want, String(text))
})

test('counts take the Russian plural form', () => {
  const forms = ['чек', 'чека', 'чеков']
  const cases = [
    [0, '0 чеков'], [1, '1 чек'], [2, '2 чека'], [4, '4 чека'], [5, '5 чеков'], [11, '11 чеков'],
    [12, '12 чеков'], [21, '21 чек'], [22, '22 чека'], [25, '25 чеков'], [101, '101 чек'], [111, '111 чеков'],
    [1000, `1${THIN}000 чеков`], [1001, `1${THIN}001 чек`],
  ]
  for (const [n, want] of cases) assert.equal(count(n, forms), want, String(n))
})

test('quantities take a decimal comma, instants the shop\'s zone', () => {
  assert.equal(qty('1.25'), '1,25')
  assert.equal(qty('3'), '3')
  assert.equal(when('2026-08-20T19:30:00Z', 'Asia/Almaty'), '21.08.2026, 00:30')
  assert.equal(when('2026-08-20T19:30:00Z', 'UTC'), '20.08.2026, 19:30')
  assert.equal(when('2026-08-20T19:30:00Z', 'Nowhere/Else').length > 0, true, 'an unknown zone still shows the time')
  assert.equal(when('', 'UTC'), '')
  assert.equal(when('курсор 17', 'UTC'), 'курсор 17')
})

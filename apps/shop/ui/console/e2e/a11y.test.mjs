// Every section, with the floor busy, at a desk's and a phone's size: axe
// finds no serious or critical accessibility violation.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { after, before, describe, test } from 'node:test'
import { openBrowser, openSignedIn, receipt, shopServer } from './harness.mjs'

// The rail's sections (src/sections/index.js, which Node cannot load for its .vue files).
const sections = [
  ['today', 'Сегодня'], ['receipts', 'Чеки'], ['lanes', 'Кассы'], ['products', 'Товары'],
  ['rules', 'Правила'], ['staff', 'Сотрудники'], ['feed', 'Выгрузка из 1С'], ['store', 'Магазин'],
].map(([id, title]) => ({ id, title }))

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

// The serious and critical violations on the page as "rule: target" lines.
async function violations(page) {
  await page.evaluate(AXE) // run through the debugger: the page's own policy allows only its scripts
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] })
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`))
  })
}

describe('accessibility', () => {
  const server = shopServer()
  let page
  before(async () => {
    await server.import1C([
      { sku: 'BREAD', name: 'Хлеб пшеничный формовой высшего сорта', price: '230' },
      { sku: 'BEER', name: 'Пиво светлое фильтрованное 0,5 л', price: '1250.50' },
    ])
    await server.lane('POST', '/api/v1/sales', receipt('F-1'))
    await server.lane('POST', '/api/v1/refunds', { requestId: 'R-1', fiscalId: 'F-1', laneId: 'lane-01', by: 'x', byName: 'Алия', state: 'pending', startedAt: new Date().toISOString(), finishedAt: '0001-01-01T00:00:00Z', amount: 23450, lines: [2] })
    await server.lane('POST', '/api/v1/lanes', {
      laneId: 'lane-01', online: false, health: 'нет бумаги', shiftOpen: true, at: new Date().toISOString(), items: 1, total: '450.00',
      lines: [{ name: 'Пиво', qty: '1', total: '450.00', restricted: true, minAge: 21 }], requests: 1,
      approvals: [{ id: 'A1', laneId: 'lane-01', kind: 'age_check', item: 'Пиво', minAge: 21, canApprove: true, canDeny: true, since: new Date().toISOString() }],
    })
    page = await openSignedIn(browser, server)
    await page.locator('[data-test=waiting-row]').waitFor({ timeout: 4000 })
  })
  after(async () => page?.context().close())

  test('the check itself finds a picture without a text alternative', async () => {
    await page.evaluate(() => document.querySelector('main').append(Object.assign(document.createElement('img'), { src: '/x.png', id: 'probe' })))
    assert.deepEqual(await violations(page), ['image-alt: #probe'])
    await page.evaluate(() => document.getElementById('probe').remove())
  })

  for (const s of sections) {
    test(`${s.title}: no serious or critical violation at 1280 and 390 pixels`, async () => {
      await page.goto(`${server.url}/#/${s.id}`)
      await page.getByRole('heading', { name: s.title, exact: true }).first().waitFor()
      await page.waitForLoadState('networkidle')
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: width > 400 ? 800 : 844 })
        assert.deepEqual(await violations(page), [], `${s.title} at ${width} px`)
        // Only a table in a scrolling region (one that says so) may be wider than the screen.
        const wide = await page.evaluate(() =>
          [...document.querySelectorAll('main *')]
            .filter((e) => e.getBoundingClientRect().right > innerWidth + 1 && !e.closest('.scroll, .visually-hidden'))
            .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}: ${e.textContent.trim().slice(0, 40)}`)
            .slice(0, 5),
        )
        assert.deepEqual(wide, [], `${s.title}: nothing leaves the screen sideways at ${width} px`)
      }
      await page.setViewportSize({ width: 1280, height: 800 })
    })
  }

  test('the PIN dialog over a section', async () => {
    await page.goto(`${server.url}/#/today`)
    await page.locator('[data-test=waiting-row]').getByRole('button', { name: 'Разрешить' }).click()
    await page.getByRole('dialog').waitFor()
    assert.deepEqual(await violations(page), [])
    await page.keyboard.press('Escape')
    assert.deepEqual(page.errors, [])
  })
})

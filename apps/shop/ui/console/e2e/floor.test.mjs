// The floor as a manager works it: waiting customers above every section and
// decided with a PIN, what needs a person first on Сегодня, figures that are
// never cut, and signing out of a shared PC by hand or after a while unused.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { confirmPin, openBrowser, openPage, openSignedIn, receipt, screenshots, shopServer, signIn } from './harness.mjs'

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

// Stand-ins for the system notification and the page's sound, which a
// headless browser cannot show or play: each records what it was asked.
function announcements() {
  window.__notes = []
  window.__beeps = 0
  window.Notification = class {
    static permission = 'granted'
    static requestPermission = async () => 'granted'
    constructor(title, options) {
      window.__notes.push({ title, body: options?.body })
    }
  }
  window.AudioContext = class {
    state = 'running'
    currentTime = 0
    destination = {}
    resume = async () => {}
    createOscillator = () => ({ frequency: {}, connect: (g) => g, start: () => window.__beeps++, stop: () => {} })
    createGain = () => ({ gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect: (d) => d })
  }
}

const ago = (ms) => new Date(Date.now() - ms).toISOString()
const heartbeat = (laneId, more = {}) => ({ laneId, online: true, shiftOpen: true, phase: 'scanning', at: new Date().toISOString(), ...more })
const ageCheck = (id, laneId, item, since) => ({ id, laneId, kind: 'age_check', item, minAge: 21, canApprove: true, canDeny: true, since })

async function section(page, id, title) {
  await page.goto(`${new URL(page.url()).origin}/#/${id}`)
  await page.getByRole('heading', { name: title, exact: true }).first().waitFor()
}

describe('waiting customers', () => {
  const server = shopServer()
  let page
  before(async () => (page = await openSignedIn(browser, server, { init: announcements })))
  after(async () => page?.context().close())

  test('stand above every section with what is asked and how long, and are decided with a PIN', async () => {
    await server.lane('POST', '/api/v1/lanes', heartbeat('lane-05', { requests: 1, approvals: [ageCheck('A1', 'lane-05', 'Пиво светлое', ago(65000))] }))
    const row = page.locator('[data-test=waiting-row]', { hasText: 'lane-05' })
    await row.waitFor({ timeout: 4000 })
    assert.match(await row.textContent(), /Проверка возраста · «Пиво светлое» · 21\+/)
    const waited = row.locator('[data-test=waited]')
    assert.match(await waited.textContent(), /^1 мин \d\d с$/)
    const first = await waited.textContent()
    await page.waitForFunction((t) => document.querySelector('[data-test=waited]')?.textContent !== t, first)
    const box = await row.boundingBox()
    const heading = await page.getByRole('heading', { name: 'Сегодня', exact: true }).boundingBox()
    assert.ok(box.y < heading.y, 'the waiting customer comes before the section itself')

    for (const [id, title] of [['receipts', 'Чеки'], ['lanes', 'Кассы'], ['store', 'Магазин']]) {
      await section(page, id, title)
      await row.waitFor()
    }

    // A new request is heard and shown as a notification; the first ones only set what is known.
    assert.deepEqual(await page.evaluate(() => window.__notes), [])
    await server.lane('POST', '/api/v1/lanes', heartbeat('lane-02', { requests: 1, approvals: [ageCheck('A2', 'lane-02', 'Вино', ago(1000))] }))
    await page.locator('[data-test=waiting-row]', { hasText: 'lane-02' }).waitFor({ timeout: 4000 })
    assert.deepEqual(await page.evaluate(() => window.__notes), [{ title: 'Покупатель ждёт: касса lane-02', body: 'Проверка возраста · «Вино» · 21+' }])
    assert.ok((await page.evaluate(() => window.__beeps)) > 0, 'a sound was played')
    await screenshots(page, 'waiting')

    // The dialog keeps the focus to itself and gives it back when closed.
    const deny = row.getByRole('button', { name: 'Отказать' })
    await deny.click()
    const dialog = page.getByRole('dialog')
    assert.equal(await dialog.getByLabel('PIN сотрудника').count(), 1, 'an attendant may decide')
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab')
      await page.keyboard.press('Tab')
      assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, `Tab ${i} stays in the dialog`)
    }
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await deny.evaluate((b) => b === document.activeElement), true, 'the focus is back where it was')

    await row.getByRole('button', { name: 'Разрешить' }).click()
    assert.match(await dialog.locator('[data-test=pin-text]').textContent(), /Пиво светлое.*Покупатель ждёт 1 мин/)
    await confirmPin(page, server.manager.pin, 'PIN сотрудника')
    await page.getByText('Решение «разрешить» передано кассе lane-05.').waitFor()
    const { decisions } = await server.lane('GET', '/api/v1/decisions', undefined, 'lane-05')
    assert.deepEqual(decisions.map((d) => [d.requestId, d.action, d.role]), [['A1', 'approve', 'manager']])

    // Once the lane no longer mirrors it, the request leaves the banner.
    await server.lane('POST', '/api/v1/lanes', heartbeat('lane-05'))
    await row.waitFor({ state: 'detached', timeout: 4000 })
    await page.locator('[data-test=waiting-row]', { hasText: 'lane-02' }).waitFor()
    assert.deepEqual(page.errors, [])
  })
})

describe('what needs a person first', () => {
  const server = shopServer()
  let page
  before(async () => (page = await openSignedIn(browser, server)))
  after(async () => page?.context().close())

  test('a lane not selling, a stuck refund and earlier receipts refunded today come before the takings', async () => {
    const big = receipt('F-3001', 'lane-04')
    big.lines[0] = { ...big.lines[0], qty: 1000, unitPrice: 987654321 - 23450, total: 987654321 - 23450 }
    big.total = 987654321
    big.payments = [{ kind: 1, amount: 987654321 }]
    await server.lane('POST', '/api/v1/sales', big)
    const old = { ...receipt('F-2999', 'lane-01'), issuedAt: ago(26 * 3600 * 1000) }
    await server.lane('POST', '/api/v1/sales', old)
    const refund = (requestId, fiscalId, laneId, lines, amount) => ({ requestId, fiscalId, laneId, by: 'x', byName: 'Алия', state: 'pending', startedAt: new Date().toISOString(), finishedAt: '0001-01-01T00:00:00Z', amount, lines })
    await server.lane('POST', '/api/v1/refunds', refund('R-old', 'F-2999', 'lane-01', [2], 23450), 'lane-01')
    await server.lane('PUT', '/api/v1/refunds/R-old', { ...refund('R-old', 'F-2999', 'lane-01', [2], 23450), state: 'done', finishedAt: new Date().toISOString() }, 'lane-01')
    await server.lane('POST', '/api/v1/refunds', refund('R-stuck', 'F-3001', 'lane-04', [2], 23450), 'lane-04')
    await server.lane('POST', '/api/v1/lanes', heartbeat('lane-04', { online: false, health: 'нет бумаги в принтере чеков', items: 2, total: '900.00' }))

    await section(page, 'today', 'Сегодня')
    const attention = page.locator('[data-test=attention]')
    await attention.getByText('не продаёт: нет бумаги в принтере чеков').waitFor({ timeout: 4000 })
    const stuck = attention.locator('[data-test=stuck]')
    assert.deepEqual(await stuck.locator('th').allTextContents(), ['Начат', 'Касса', 'Чек', 'Кто', 'Сумма', 'Действие'])
    assert.match(await stuck.textContent(), /lane-04.*F-3001.*234,50/)
    const takings = await page.locator('[data-test=takings]').boundingBox()
    assert.ok((await attention.boundingBox()).y < takings.y, 'what needs a person comes first')

    await page.locator('[data-test=earlier-refunds]').waitFor()
    assert.match(await page.locator('[data-test=earlier-refunds]').textContent(), /234,50\u202f₸ возвращено сегодня по чекам прошлых дней \(1 возврат\)/)
    assert.match(await page.locator('[data-test=refunds] .value').textContent(), /^0,00/, 'the day\'s refunds keep their rule')
    assert.equal(await page.locator('[data-test=hours-table] tr').count() >= 1, true, 'the hours come with the floor')

    // No figure is cut, on a desk or on a phone.
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 })
      const cut = await page.locator('.tiles.small .value').evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent))
      assert.deepEqual(cut, [], `at ${width} px`)
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, `nothing scrolls sideways at ${width} px`)
      for (const table of ['recent-sales', 'attention']) {
        const region = page.locator(`[data-test=${table}] .scroll`)
        assert.equal(await region.evaluate((e) => e.scrollWidth <= e.clientWidth), true, `${table}: every column fits at ${width} px`)
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 })
    assert.equal(await page.locator('[data-test=takings] .value').textContent(), '9\u202f876\u202f543,21\u202f₸')
    await screenshots(page, 'today-urgent')

    // The stuck refund's command goes to its lane again, under the same claim.
    await stuck.getByRole('button', { name: 'Повторить команду на возврат по чеку F-3001' }).click()
    assert.match(await page.locator('[data-test=pin-text]').textContent(), /lane-04 снова получит команду на этот возврат \(234,50\u202f₸\) и завершит начатый/)
    assert.match(await page.locator('[data-test=pin-warning]').textContent(), /lane-04 сейчас не продаёт \(нет бумаги в принтере чеков\): команда подождёт/)
    await confirmPin(page, server.manager.pin)
    await page.locator('[data-test=resent]').getByText('Команда на возврат по чеку F-3001 снова поставлена в очередь кассы lane-04.').waitFor()
    const { commands } = await server.lane('GET', '/api/v1/commands', undefined, 'lane-04')
    assert.deepEqual(commands.map((c) => [c.kind, c.lines, c.refundId]), [['refund:F-3001', [2], 'R-stuck']])
    await stuck.getByText('команда ждёт кассу').filter({ visible: true }).waitFor({ timeout: 4000 })
    assert.equal(await stuck.getByRole('button', { name: /F-3001/ }).count(), 0, 'sent once')
    await screenshots(page, 'today-resent')

    // The stuck refund's receipt opens in the journal.
    await stuck.getByRole('link', { name: 'F-3001' }).click()
    await page.getByRole('heading', { name: 'Чеки', exact: true }).waitFor()
    assert.equal(await page.getByLabel(/Поиск по чеку/).inputValue(), 'F-3001')
    await page.getByRole('button', { name: 'F-3001' }).waitFor()
    assert.deepEqual(page.errors, [])
  })
})

describe('the receipt journal', () => {
  const server = shopServer()
  let page
  before(async () => (page = await openSignedIn(browser, server)))
  after(async () => page?.context().close())

  test('draws a page at a time for the days chosen and exports the same days', async () => {
    for (let i = 0; i < 130; i++) await server.lane('POST', '/api/v1/sales', receipt(`F-${String(i).padStart(4, '0')}`))
    await section(page, 'receipts', 'Чеки')
    const rows = page.locator('table.journal tr.pick')
    await page.locator('[data-test=journal-count]').getByText(/Показаны первые 100 чеков/).waitFor()
    assert.equal(await rows.count(), 100, 'only the first page is drawn')
    assert.equal(await rows.first().locator('button').textContent(), 'F-0129', 'newest first')
    await page.getByRole('button', { name: 'Показать ещё 100' }).click()
    await page.locator('[data-test=journal-count]').getByText(/Всего 130 чеков/).waitFor()
    assert.equal(await rows.count(), 130)

    const from = await page.locator('input[name=from]').inputValue()
    const to = await page.locator('input[name=to]').inputValue()
    const csv = page.locator('[data-test=export] a', { hasText: 'CSV' })
    assert.equal(await csv.getAttribute('href'), `/api/admin/export/sales?from=${from}&to=${to}`)
    assert.equal(await page.locator('[data-test=export] a', { hasText: '.xlsx' }).getAttribute('href'), `/api/admin/export/sales?from=${from}&to=${to}&format=xlsx`)
    const got = await page.evaluate(async (href) => {
      const r = await fetch(href)
      return [r.status, r.headers.get('content-type'), (await r.text()).split('\n')[0]]
    }, await csv.getAttribute('href'))
    assert.deepEqual(got, [200, 'text/csv; charset=utf-8', 'Код 1С;Штрихкод;Наименование;Цена;Количество;Сумма'])

    // Days without receipts say so.
    await page.locator('input[name=from]').fill('2020-01-01')
    await page.locator('input[name=to]').fill('2020-01-02')
    await page.getByRole('button', { name: 'Найти' }).click()
    await page.getByText('За эти дни чеков нет.').waitFor()
    assert.equal(await rows.count(), 0)
    assert.deepEqual(page.errors, [])
  })
})

describe('a shared PC', () => {
  const server = shopServer()

  test('asks nothing it would be refused before sign-in, and signs out by hand', async () => {
    const page = await openPage(browser, server.url)
    await page.getByLabel('Код сотрудника').waitFor()
    await signIn(page, server.manager.uid, server.manager.pin)
    await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
    assert.deepEqual(page.failedLoads, [], 'no refused call is logged in the browser')
    assert.equal(await page.locator('[data-test=who]').textContent(), 'Вошли: Алия, менеджер')
    await page.getByRole('button', { name: 'Выйти' }).first().click()
    await page.getByLabel('Код сотрудника').waitFor()
    const status = await page.evaluate(async () => (await fetch('/api/floor')).status)
    assert.equal(status, 401, 'the session ended on the server too')
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })

  test('signs out after the minutes set in Магазин without use, and any use restarts them', async () => {
    const page = await openSignedIn(browser, server, { clock: true })
    await section(page, 'store', 'Магазин')
    await page.locator('select[name=idle-minutes]').selectOption('10')
    await page.getByRole('button', { name: 'Сохранить настройки магазина' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Сохранено.').waitFor()
    await screenshots(page, 'store-console')
    const as = await server.staff(server.manager.uid, server.manager.pin)
    assert.equal((await as('GET', '/api/admin/config')).store.idleMinutes, 10)

    await page.clock.runFor('08:00')
    await page.mouse.move(10, 10)
    await page.keyboard.press('Shift')
    await page.clock.runFor('08:00')
    assert.equal(await page.getByLabel('Код сотрудника').count(), 0, 'used 8 minutes ago: still signed in')
    await page.clock.runFor('03:00')
    await page.getByText('Вы вышли автоматически: консолью не пользовались 10 минут.').waitFor()
    await screenshots(page, 'signed-out')
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })
})

describe('a refund whose lane cannot sell', () => {
  const server = shopServer()
  let page
  before(async () => (page = await openSignedIn(browser, server)))
  after(async () => page?.context().close())

  test('goes to another lane the manager chooses, and the lines leave the offer', async () => {
    await server.lane('POST', '/api/v1/sales', receipt('F-4001', 'lane-04'))
    await server.lane('POST', '/api/v1/lanes', heartbeat('lane-04', { online: false, health: 'нет бумаги в принтере чеков' }))
    await server.lane('POST', '/api/v1/lanes', heartbeat('lane-02'))
    await section(page, 'receipts', 'Чеки')
    await page.getByRole('button', { name: 'F-4001' }).click()
    await page.getByLabel('Вернуть Хлеб').check()
    // The floor the page polls names why the receipt's lane cannot do it.
    await page.locator('[data-test=lane-trouble]').getByText(/lane-04 сейчас не продаёт \(нет бумаги в принтере чеков\)/).waitFor({ timeout: 4000 })
    const doer = page.getByLabel('Кто сделает возврат')
    assert.deepEqual(await doer.locator('option').allTextContents(), ['lane-04 — выдала чек', 'lane-02 — продаёт сейчас'])
    await doer.selectOption('lane-02')
    assert.match(await page.locator('[data-test=lane-trouble]').textContent(), /Чек выдала касса lane-04, но она сейчас не может сделать возврат: его сделает касса lane-02\./)
    await screenshots(page, 'refund-other-lane')
    await page.getByRole('button', { name: 'Вернуть выбранное' }).click()
    assert.match(await page.locator('[data-test=pin-text]').textContent(), /^Касса lane-02 вернёт 1 позицию на 1\u202f000,00\u202f₸/)
    assert.equal(await page.locator('[data-test=pin-warning]').count(), 0, 'the chosen lane sells')
    await confirmPin(page, server.manager.pin)
    await page.locator('[data-test=refund-outcome]').getByText('поставлена в очередь кассы lane-02').waitFor()
    await page.getByText('в очереди', { exact: true }).waitFor()
    assert.equal(await page.getByLabel('Вернуть Хлеб').count(), 0)
    const { commands } = await server.lane('GET', '/api/v1/commands', undefined, 'lane-02')
    assert.deepEqual(commands.map((c) => [c.kind, c.lines]), [['refund:F-4001', [1]]])
    assert.equal((await server.lane('GET', '/api/v1/commands', undefined, 'lane-04')).commands, null)
    assert.deepEqual(page.errors, [])
  })
})

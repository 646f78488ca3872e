// Set-up, sign-in, the floor and the server going away, in a real browser
// against the built server.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { openBrowser, openPage, openSignedIn, receipt, screenshots, Server, shopServer } from './harness.mjs'

// The floor is asked every 2 seconds; what it shows may take one period and
// the call itself.
const POLL_BOUND = 2000 + 1500
// A server that takes the call but never answers is given up on after 1 s:
// the page says so within the 3 s it promises (and some slack for the test).
const FROZEN_BOUND = 3000 + 500

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

describe('a new server', () => {
  const server = new Server()
  before(() => server.start())
  after(() => server.remove())

  test('shows the set-up form, the new code and PIN once, and signs in with them', async () => {
    const page = await openPage(browser, server.url)
    await page.getByLabel('Название магазина').waitFor()
    assert.equal(await page.getByLabel('Код сотрудника').count(), 0, 'the sign-in form is not offered before set-up')
    await screenshots(page, 'setup')
    const button = page.getByRole('button', { name: 'Настроить сервер' })
    await page.getByLabel('Название магазина').fill('Магазин у дома')
    assert.equal(await button.isDisabled(), true, 'both names are required')
    await page.getByLabel('Имя менеджера').fill('Алия')
    await button.click()

    const uid = await page.locator('[data-test=made-uid]').textContent()
    const pin = await page.locator('[data-test=made-pin]').textContent()
    assert.match(uid, /^[A-Z0-9]{6}$/)
    assert.match(pin, /^\d{4,8}$/)
    await screenshots(page, 'setup-done')
    await page.getByRole('button', { name: 'Войти с этим кодом' }).click()
    assert.equal(await page.getByLabel('Код сотрудника').inputValue(), uid)
    assert.equal(await page.getByLabel('PIN').inputValue(), pin)
    assert.equal(await page.locator('[data-test=made-pin]').count(), 0, 'the PIN is shown once')
    await page.getByRole('button', { name: 'Войти' }).click()
    await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
    assert.equal(await page.getByLabel('PIN').count(), 0)
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })
})

describe('a shop that is set up', () => {
  const server = shopServer()

  test('a theme entry for the accent colours the page right after sign-in', async () => {
    const as = await server.staff(server.manager.uid, server.manager.pin)
    const view = await as('GET', '/api/admin/config')
    const { themeTokens, mail, ...config } = view
    config.store.theme = { accent: '#aa3366' }
    await as('PUT', '/api/admin/config', { config, pin: server.manager.pin })

    const page = await openSignedIn(browser, server)
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() === '#aa3366')
    const current = await page.locator('.rail a[aria-current=page]').evaluate((a) => getComputedStyle(a).color)
    assert.equal(current, await page.evaluate(() => {
      const probe = document.createElement('span')
      probe.style.color = 'color-mix(in oklab, #aa3366, var(--ink) 22%)'
      document.body.append(probe)
      const c = getComputedStyle(probe).color
      probe.remove()
      return c
    }), 'the pressed accent is mixed from the shop\'s accent')
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })

  test('the floor shows a receipt a lane posts within one polling period', async () => {
    const page = await openSignedIn(browser, server)
    await page.getByText('Сегодня чеков ещё нет.').waitFor()
    await server.lane('POST', '/api/v1/sales', receipt('F-0001'))
    await page.locator('[data-test=recent-sales]').getByText('F-0001').waitFor({ timeout: POLL_BOUND })
    assert.equal(await page.locator('[data-test=receipt-count] .value').textContent(), '1 чек')
    const takings = await page.locator('[data-test=takings] .value').textContent()
    assert.equal(takings, '1\u202f234,50\u202f₸')
    await screenshots(page, 'today')
    await page.setViewportSize({ width: 899, height: 800 })
    assert.equal(await page.locator('.rail').isVisible(), false, 'no rail below 900 pixels')
    await page.setViewportSize({ width: 900, height: 800 })
    assert.equal(await page.locator('.rail').isVisible(), true)
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })

  test('a server that stops shows "Сервер не ответил" and the page recovers by itself', async () => {
    const page = await openSignedIn(browser, server)

    // Frozen: the calls go unanswered.
    server.proc.kill('SIGSTOP')
    try {
      await page.locator('[data-test=offline]').waitFor({ timeout: FROZEN_BOUND })
      assert.match(await page.locator('[data-test=offline]').textContent(), /Сервер не ответил/)
      await screenshots(page, 'offline')
    } finally {
      server.proc.kill('SIGCONT')
    }
    await page.locator('[data-test=offline]').waitFor({ state: 'detached', timeout: POLL_BOUND })
    await page.getByRole('heading', { name: 'Сегодня' }).waitFor()

    // Stopped: nothing listens; a new process has no sessions, so the page
    // comes back at the sign-in form.
    await server.stop()
    await page.locator('[data-test=offline]').waitFor({ timeout: POLL_BOUND })
    await server.start()
    await page.getByLabel('Код сотрудника').waitFor({ timeout: POLL_BOUND })
    assert.equal(await page.locator('[data-test=offline]').count(), 0)
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })
})

describe('sign-in refusals', () => {
  const server = shopServer()

  test('a wrong PIN shows the server\'s words and the sixth try the lockout', async () => {
    const page = await openPage(browser, server.url)
    const button = page.getByRole('button', { name: 'Войти' })
    await page.getByLabel('Код сотрудника').fill('ABC12')
    await page.getByLabel('PIN').fill('123')
    assert.equal(await button.isDisabled(), true, 'a code under 6 and a PIN under 4 characters')
    await page.getByLabel('Код сотрудника').fill(` ${server.manager.uid.toLowerCase()} `)
    assert.equal(await button.isDisabled(), true, 'a PIN under 4 characters')
    const wrong = server.manager.pin === '0000' ? '1111' : '0000'
    await page.getByLabel('PIN').fill(wrong)
    const login = () => page.waitForResponse((r) => r.url().endsWith('/api/admin/login'))
    for (let i = 1; i <= 5; i++) {
      const [reply] = await Promise.all([login(), button.click()])
      assert.equal(reply.status(), 401, `try ${i}`)
      await page.getByRole('alert').getByText('неверный код сотрудника или PIN').waitFor()
      await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled)
    }
    await screenshots(page, 'signin-refused')
    await page.getByLabel('PIN').fill(server.manager.pin)
    const [locked] = await Promise.all([login(), button.click()])
    assert.equal(locked.status(), 429)
    await page.getByRole('alert').getByText('Слишком много попыток. Подождите пять минут.').waitFor()
    assert.deepEqual(page.errors, [])
    await page.context().close()
  })
})

// The built server on a fresh directory and a free loopback port, and
// Debian's chromium driven headless by playwright-core.
import { spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before } from 'node:test'
import { chromium } from 'playwright-core'

const BIN = process.env.RILO_SERVER_BIN
const CHROMIUM = process.env.RILO_CHROMIUM || '/usr/bin/chromium'
export const ARTEFACTS = process.env.RILO_ARTEFACTS || join(tmpdir(), 'rilo-console-screenshots')

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
// The server takes only JSON on the console's routes, as the console sends it.
const json = { 'Content-Type': 'application/json' }

export class Server {
  constructor() {
    if (!BIN) throw new Error('RILO_SERVER_BIN names the built rilo-server')
    this.dir = mkdtempSync(join(tmpdir(), 'rilo-console-'))
    this.proc = null
    this.log = ''
  }

  async start() {
    if (!this.port) this.port = await freePort()
    this.url = `http://127.0.0.1:${this.port}`
    this.proc = spawn(this.program || BIN, ['-dir', this.dir, '-addr', `127.0.0.1:${this.port}`], { stdio: ['ignore', 'ignore', 'pipe'] })
    this.proc.stderr.on('data', (d) => (this.log += d))
    const exited = new Promise((r) => this.proc.once('exit', r))
    for (let i = 0; i < 200; i++) {
      try {
        const r = await fetch(`${this.url}/api/setup`)
        if (r.ok) return
      } catch {
        // not listening yet
      }
      if (this.proc.exitCode !== null) break
      await sleep(50)
    }
    this.proc.kill('SIGKILL')
    await exited
    throw new Error(`the server did not start:\n${this.log}`)
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return
    const exited = new Promise((r) => this.proc.once('exit', r))
    this.proc.kill('SIGTERM')
    await exited
  }

  // Runs a copy of the built server from the test's directory, so that a
  // self-update replaces the copy and never the build's own file.
  runCopy() {
    this.program = join(this.dir, 'bin', 'rilo-server')
    mkdirSync(join(this.dir, 'bin'), { recursive: true })
    copyFileSync(BIN, this.program)
    return this.program
  }

  // Writes settings into server.json while the server is stopped; a first
  // start and stop makes the file with its keys.
  async configure(settings) {
    const file = join(this.dir, 'server.json')
    if (!existsSync(file)) {
      await this.start()
      await this.stop()
    }
    const current = JSON.parse(readFileSync(file, 'utf8'))
    writeFileSync(file, JSON.stringify({ ...current, ...settings }, null, 2))
  }

  setting(key) {
    return JSON.parse(readFileSync(join(this.dir, 'server.json'), 'utf8'))[key]
  }

  async remove() {
    await this.stop()
    rmSync(this.dir, { recursive: true, force: true })
  }

  // A call as a lane makes it.
  async lane(method, path, body, laneId = body?.laneId || 'lane-01') {
    const r = await fetch(this.url + path, {
      method,
      headers: { Authorization: `Bearer ${this.setting('laneToken')}`, 'X-Lane': laneId, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`)
    return r.status === 204 ? null : r.json()
  }

  // A price list as the 1C back office sends it.
  async import1C(items, mode = 'partial') {
    const r = await fetch(this.url + '/api/v1/import/products', {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.setting('importToken')}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ mode, source: '1c', items }),
    })
    if (!r.ok) throw new Error(`1C upload: ${r.status} ${await r.text()}`)
    return r.json()
  }

  // Sets the shop up outside the browser: the first manager's code and PIN.
  async setUp(store = 'Магазин у дома', manager = 'Алия') {
    const r = await fetch(`${this.url}/api/setup`, { method: 'POST', headers: json, body: JSON.stringify({ store, manager }) })
    if (!r.ok) throw new Error(`set-up: ${r.status} ${await r.text()}`)
    return r.json()
  }

  // A staff member's calls outside the browser, with the session cookie.
  async staff(uid, pin) {
    const r = await fetch(`${this.url}/api/admin/login`, { method: 'POST', headers: json, body: JSON.stringify({ uid, pin }) })
    if (!r.ok) throw new Error(`sign-in: ${r.status} ${await r.text()}`)
    const cookie = r.headers.get('set-cookie').split(';')[0]
    return async (method, path, body) => {
      const res = await fetch(this.url + path, { method, headers: { ...json, Cookie: cookie }, body: body === undefined ? undefined : JSON.stringify(body) })
      const text = await res.text()
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
      return text ? JSON.parse(text) : null
    }
  }
}

// A server of a shop that is set up, for the tests of the calling suite:
// server.manager holds the first manager's code and PIN.
export function shopServer() {
  const server = new Server()
  before(async () => {
    await server.start()
    server.manager = await server.setUp()
  })
  after(() => server.remove())
  return server
}

// A browser page on the server that records every error its console shows.
// Refused and unanswered calls the test itself causes are logged by the
// browser as failed loads; those are expected and kept apart.
export async function openBrowser() {
  // The browser speaks Russian, as the shop's PCs do: its own controls (time
  // fields) then read as staff see them. Chromium takes its language from
  // the environment.
  const env = { ...process.env, LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--lang=ru'], env })
  return browser
}

// init: a script run in the page before its own (stand-ins for browser
// features); clock: the page's timers under the test's control.
export async function openPage(browser, url, viewport = { width: 1280, height: 800 }, { init, clock } = {}) {
  const context = await browser.newContext({ viewport, locale: 'ru-RU' })
  if (init) await context.addInitScript(init)
  const page = await context.newPage()
  if (clock) await page.clock.install()
  page.errors = []
  page.failedLoads = []
  page.on('pageerror', (e) => page.errors.push(`page error: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() !== 'error') return
    if (m.text().startsWith('Failed to load resource')) page.failedLoads.push(`${m.text()} ${m.location()?.url || ''}`)
    else page.errors.push(m.text())
  })
  await page.goto(url)
  return page
}

// Screenshots of the page at a desktop and a phone size, kept as artefacts.
export async function screenshots(page, name) {
  mkdirSync(ARTEFACTS, { recursive: true })
  const size = page.viewportSize()
  for (const [w, h] of [
    [1280, 800],
    [390, 844],
  ]) {
    await page.setViewportSize({ width: w, height: h })
    await page.screenshot({ path: join(ARTEFACTS, `${name}-${w}x${h}.png`), fullPage: true })
  }
  await page.setViewportSize(size)
}

// Types the PIN into the confirmation dialog and sends it.
export async function confirmPin(page, pin, label = 'PIN менеджера') {
  const dialog = page.getByRole('dialog')
  await dialog.getByLabel(label).fill(pin)
  await dialog.getByRole('button', { name: 'Подтвердить' }).click()
}

// Signs in through the page's form.
export async function signIn(page, uid, pin) {
  await page.getByLabel('Код сотрудника').fill(uid)
  await page.getByLabel('PIN').fill(pin)
  await page.getByRole('button', { name: 'Войти' }).click()
}

// A page signed in as the shop's first manager, on the first section.
export async function openSignedIn(browser, server, options = {}) {
  const page = await openPage(browser, server.url, undefined, options)
  await signIn(page, server.manager.uid, server.manager.pin)
  await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
  return page
}

// A receipt of two lines as a lane posts it.
export function receipt(fiscalId, laneId = 'lane-01') {
  return {
    fiscalId,
    laneId,
    transactionId: `T-${fiscalId}`,
    shiftId: 'S1',
    issuedAt: new Date().toISOString(),
    total: 123450,
    lines: [
      { index: 1, sku: 'A', name: 'Хлеб', unit: 'piece', qty: 1000, unitPrice: 100000, total: 100000, vatRate: 16, vatAmount: 13793 },
      { index: 2, sku: 'B', name: 'Вода', unit: 'piece', qty: 2000, unitPrice: 11725, total: 23450, vatRate: 16, vatAmount: 3234 },
    ],
    payments: [{ kind: 2, amount: 123450 }],
  }
}

// The floor of a selling day in the console, on loopback: navigation to a
// usable Сегодня with 2,000 receipts of the day and two customers waiting
// (target ≤ 1 s; baseline: the same page of an empty shop), the bytes the
// open page moves per poll while a lane keeps selling (target ≤ 50 KB;
// baseline: the two-week journal the page used to read again on every
// receipt), and Чеки with 20,000 receipts in its days to its first screen
// (target ≤ 1 s; baseline: the same with 2,000). Run by bench/console_load.sh.
import { pathToFileURL } from 'node:url'

const harness = await import(pathToFileURL(process.argv[2]).href)
const runs = 10
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
let sold = 0

// Receipts of today, or of the 13 days before it (daysBack), spread over them.
async function sell(server, n, daysBack = false) {
  const batch = []
  for (let i = 0; i < n; i++) {
    const id = `B-${String(++sold).padStart(6, '0')}`
    const r = harness.receipt(id, `lane-0${(sold % 6) + 1}`)
    if (daysBack) r.issuedAt = new Date(Date.now() - ((i % 13) + 1) * 86400000).toISOString()
    batch.push(server.lane('POST', '/api/v1/sales', r))
    if (batch.length === 32) await Promise.all(batch.splice(0))
  }
  await Promise.all(batch)
}

const waiting = (laneId, id) => ({
  laneId, online: true, shiftOpen: true, phase: 'scanning', at: new Date().toISOString(), items: 1, total: '650.00', requests: 1,
  lines: [{ name: 'Пиво светлое', qty: '1', total: '650.00', restricted: true, minAge: 21 }],
  approvals: [{ id, laneId, kind: 'age_check', item: 'Пиво светлое', minAge: 21, canApprove: true, canDeny: true, since: new Date().toISOString() }],
})

// Navigation of a signed-in page to the selector, by the page's own clock, over the runs.
async function navigation(browser, server, path, selector) {
  const times = []
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await page.goto(server.url)
  await harness.signIn(page, server.manager.uid, server.manager.pin)
  await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
  for (let i = 0; i < runs; i++) {
    await page.goto(`${server.url}/${path}`)
    await page.reload()
    times.push(await (await page.waitForFunction((sel) => document.querySelector(sel) && Math.round(performance.now()), selector, { polling: 'raf' })).jsonValue())
  }
  await context.close()
  return times
}

function report(what, times, baseline, target) {
  const m = median(times)
  console.log(`${what}: median ${m} ms, worst ${Math.max(...times)} ms (target ${target} ms: ${Math.max(...times) <= target ? 'met' : 'NOT met'}); ${(m / baseline).toFixed(2)}× the baseline's ${baseline} ms`)
}

const browser = await harness.openBrowser()
const server = new harness.Server()
try {
  await server.start()
  server.manager = await server.setUp()
  const today = '#/today'
  const empty = median(await navigation(browser, server, today, '[data-test=takings]'))

  await sell(server, 2000)
  await server.lane('POST', '/api/v1/lanes', waiting('lane-02', 'A1'))
  await server.lane('POST', '/api/v1/lanes', waiting('lane-05', 'A2'))
  // Usable: the figures and both waiting customers are on screen.
  const busy = await navigation(browser, server, today, '.waiting-row + .waiting-row')
  report('Сегодня with 2,000 receipts and 2 waiting customers', busy, empty, 1000)

  // Bytes per poll while a lane sells a receipt a second.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await page.goto(server.url)
  await harness.signIn(page, server.manager.uid, server.manager.pin)
  await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
  await sleep(3000)
  let bytes = 0
  let polls = 0
  page.on('response', async (r) => {
    if (!r.url().includes('/api/')) return
    if (r.url().endsWith('/api/floor')) polls++
    try {
      bytes += (await r.body()).length
    } catch {
      // a response the page dropped
    }
  })
  for (let i = 0; i < 20; i++) {
    await sell(server, 1)
    await sleep(1000)
  }
  await context.close()
  const as = await server.staff(server.manager.uid, server.manager.pin)
  const journal = JSON.stringify(await as('GET', '/api/admin/receipts')).length
  const perPoll = Math.round(bytes / Math.max(1, polls))
  console.log(`bytes per poll while selling: ${perPoll} over ${polls} polls (target 51200: ${perPoll <= 51200 ? 'met' : 'NOT met'}); ${(perPoll / journal).toFixed(3)}× the ${journal}-byte journal read before on every receipt`)

  // Чеки to its first screen: 2,000 receipts in its days, then 20,000 (the
  // 18,000 more on the days before today, so that the floor's day stays as it was).
  const first = '[data-test=journal-count]'
  const few = median(await navigation(browser, server, '#/receipts', first))
  await sell(server, 18000, true)
  const many = await navigation(browser, server, '#/receipts', first)
  report('Чеки with 20,000 receipts in its days, to the first screen', many, few, 1000)
} finally {
  await browser.close()
  await server.remove()
}

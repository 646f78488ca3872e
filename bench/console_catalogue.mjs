// The Товары section with a large catalogue on loopback: from opening the
// section to the list shown, and from a typed search to the filtered list,
// by the page's own clock. Run by bench/console_load.sh.
// Targets for 100,000 articles: the list within 1.5 s, a search within
// 300 ms. Each figure is also given against a baseline taken in the same
// page and run: fetching and parsing the same catalogue (the least the
// section can do), and one plain scan of it for the same text.
// Usage: node console_catalogue.mjs harness.mjs catalog.json
import { readFileSync } from 'node:fs'
import { pathToFileURL } from 'node:url'

const harness = await import(pathToFileURL(process.argv[2]).href)
const catalog = JSON.parse(readFileSync(process.argv[3], 'utf8'))
const runs = 5
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const server = new harness.Server()
await server.start()
server.manager = await server.setUp()
await server.lane('POST', '/api/v1/catalog', catalog)
const browser = await harness.openBrowser()
try {
  const page = await harness.openSignedIn(browser, server)
  const opened = []
  const searched = []
  const fetched = []
  const scanned = []
  for (let i = 0; i < runs; i++) {
    await page.goto(`${server.url}/#/today`)
    await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
    fetched.push(
      await page.evaluate(async () => {
        const t = performance.now()
        const list = (await (await fetch('/api/admin/catalog', { cache: 'no-store' })).json()).products
        window.__benchList = list
        return Math.round(performance.now() - t)
      }),
    )
    const start = await page.evaluate(() => performance.now())
    await page.goto(`${server.url}/#/products`)
    await page.getByRole('cell', { name: catalog.products[0].names.ru, exact: true }).waitFor({ timeout: 60000 })
    opened.push(Math.round((await page.evaluate(() => performance.now())) - start))

    // Typed at once; the time runs from the last key to the list redrawn.
    const text = `товар ${1000 + i}`
    scanned.push(
      await page.evaluate((t) => {
        const start = performance.now()
        let n = 0
        for (const p of window.__benchList) if ([p.sku, ...Object.values(p.names || {}), ...(p.barcodes || [])].join('\n').toLowerCase().includes(t)) n++
        window.__benchFound = n
        return Math.max(1, Math.round(performance.now() - start))
      }, text),
    )
    const typedAt = await page.evaluate((t) => {
      const box = document.querySelector('input[name=product-search]')
      box.value = t
      box.dispatchEvent(new Event('input'))
      return performance.now()
    }, text)
    await page.getByRole('cell', { name: `Товар ${1000 + i}`, exact: true }).waitFor()
    const matches = catalog.products.filter((p) => p.names.ru.toLowerCase().includes(text)).length
    await page.getByText(new RegExp(`^${matches} товар`)).waitFor()
    searched.push(Math.round((await page.evaluate(() => performance.now())) - typedAt))
  }
  const n = catalog.products.length
  const big = n >= 100000
  const ratio = (a, b) => (a / Math.max(1, b)).toFixed(1)
  console.log(
    `${n} articles: section shown in median ${median(opened)} ms (worst ${Math.max(...opened)})` +
      `${big ? ', target ≤ 1500 ms' : ''}; ${ratio(median(opened), median(fetched))}× fetching and parsing the catalogue (${median(fetched)} ms)`,
  )
  console.log(
    `search to filtered list (150 ms typing pause included): median ${median(searched)} ms (worst ${Math.max(...searched)})` +
      `${big ? ', target ≤ 300 ms' : ''}; ${ratio(median(searched), median(scanned))}× one plain scan (${median(scanned)} ms)`,
  )
} finally {
  await browser.close()
  await server.remove()
}

// The Товары section with a large catalogue on loopback: from opening the
// section to the list shown, and from a typed search to the filtered list,
// by the page's own clock. Run by bench/console_load.sh.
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
  for (let i = 0; i < runs; i++) {
    await page.goto(`${server.url}/#/today`)
    await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
    const start = await page.evaluate(() => performance.now())
    await page.goto(`${server.url}/#/products`)
    await page.getByRole('cell', { name: catalog.products[0].names.ru, exact: true }).waitFor({ timeout: 60000 })
    opened.push(Math.round((await page.evaluate(() => performance.now())) - start))

    // Typed at once; the time runs from the last key to the list redrawn.
    const text = `товар ${1000 + i}`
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
  console.log(`${catalog.products.length} articles: section shown in median ${median(opened)} ms (worst ${Math.max(...opened)})`)
  console.log(`search to filtered list (150 ms typing pause included): median ${median(searched)} ms (worst ${Math.max(...searched)})`)
} finally {
  await browser.close()
  await server.remove()
}

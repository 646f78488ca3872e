// Adding an article by its barcode: the national catalogue (a stand-in on
// loopback, named by "nctUrl") fills it in, with its picture.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { confirmPin, openBrowser, openSignedIn, screenshots, Server } from './harness.mjs'

// A 1 × 1 PNG.
const PICTURE = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')
const CODE = '4870001234591'

// The register: one product for CODE, its picture on the same host.
function nationalCatalogue() {
  const seen = []
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`)
    if (req.method === 'GET' && req.url === '/img/tea.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' })
      return res.end(PICTURE)
    }
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      const product = {
        id: 77,
        name: 'Чай зелёный 100 г',
        gtin: CODE,
        ntin_code: '0200000012345',
        is_domestic: true,
        is_social: false,
        category: { id: 5, name: 'Чай', full_code: '10.83' },
        images: [{ image_url: `http://127.0.0.1:${server.address().port}/img/tea.png`, hidden: false, order: 1 }],
      }
      const found = body.includes(CODE)
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ count: found ? 1 : 0, result: found ? [product] : [] }))
    })
  })
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() })),
  )
}

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

describe('adding an article by its barcode', () => {
  const server = new Server()
  let register, page
  before(async () => {
    register = await nationalCatalogue()
    await server.start()
    await server.stop()
    const file = join(server.dir, 'server.json')
    const settings = JSON.parse(readFileSync(file, 'utf8'))
    settings.nctUrl = `${register.url}/api/core/products/search/?limit=48&offset=0`
    writeFileSync(file, JSON.stringify(settings, null, 2))
    await server.start()
    server.manager = await server.setUp()
    page = await openSignedIn(browser, server)
  })
  after(async () => {
    await page?.context().close()
    await server.remove()
    register?.close()
  })

  test('the national catalogue fills the article and its picture, and it is saved with the PIN', async () => {
    await page.goto(`${server.url}/#/products`)
    await page.getByRole('heading', { name: 'Товары', exact: true }).first().waitFor()
    await page.locator('input[name=nct-code]').fill(CODE)
    await page.getByRole('button', { name: 'Найти в национальном каталоге' }).click()
    await page.getByText('Чай · сделано в Казахстане').waitFor()
    assert.equal(await page.getByLabel('Название').inputValue(), 'Чай зелёный 100 г')
    assert.match(await page.locator('img.preview').getAttribute('src'), /^data:image\/png;base64,/)
    await page.getByLabel('Цена, ₸').fill('300.00')
    await page.getByRole('button', { name: 'Сохранить товар' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText(`Товар ${CODE} сохранён с фотографией.`).waitFor()
    await screenshots(page, 'product-by-barcode')
    assert.deepEqual(register.seen, ['POST /api/core/products/search/?limit=48&offset=0', 'GET /img/tea.png'])
    assert.deepEqual(page.errors, [])
  })
})

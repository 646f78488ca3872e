// The catalogue's screens as a manager meets them after a 1C upload and a
// spreadsheet load: nothing leaves sale unsaid, no group is decided by
// default, a held article can come back, and an article added by hand
// carries its age category.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { confirmPin, openBrowser, openSignedIn, screenshots, Server } from './harness.mjs'

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

async function section(page, id, title) {
  await page.goto(`${new URL(page.url()).origin}/#/${id}`)
  await page.getByRole('heading', { name: title, exact: true }).first().waitFor()
}

// A loopback port nobody listens on.
function closedPort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

const article = (sku, name, price, barcode, categories = []) => ({
  sku, names: { ru: name }, price, vat: '16', unit: 'piece', barcodes: [barcode], categories,
})
const BEER = ['4870001111113', '4870001111120']
const CHOC = '4870001111137'
const TEA = '4870001111144'

describe('the catalogue after loads that hold articles', () => {
  const server = new Server()
  let page
  before(async () => {
    // The national catalogue does not answer: its address is a closed port.
    await server.configure({ nctUrl: `http://127.0.0.1:${await closedPort()}/api/core/products/search/` })
    await server.start()
    server.manager = await server.setUp()
    await server.lane('POST', '/api/v1/catalog', {
      products: [
        article('BEER-1', 'Пиво светлое 0,5 л', '550.00', BEER[0], ['alcohol-light']),
        article('BEER-2', 'Пиво тёмное 0,5 л', '600.00', BEER[1], ['alcohol-light']),
        article('CHOC', 'Шоколад молочный', '450.00', CHOC),
        article('TEA', 'Чай чёрный', '300.00', TEA),
      ],
    })
    page = await openSignedIn(browser, server)
  })
  after(async () => {
    await page?.context().close()
    await server.remove()
  })

  test('a spreadsheet preview says which articles on sale would stop selling and why', async () => {
    const book = join(server.dir, 'groups.xlsx')
    execFileSync('/usr/bin/python3', ['-c', [
      'import sys, openpyxl',
      'wb = openpyxl.Workbook(); ws = wb.active; ws.title = "Прайс"',
      'ws.append(["Артикул", "Наименование", "Штрихкод", "Цена", "Группа"])',
      `ws.append(["CHOC", "Шоколад молочный", "${CHOC}", 450, "Кондитерские изделия"])`,
      `ws.append(["TEA", "Чай чёрный", "${TEA}", 300, None])`,
      'wb.save(sys.argv[1])',
    ].join('\n'), book])
    await section(page, 'products', 'Товары')
    const sheet = page.locator('[data-test=sheet-import]')
    await sheet.locator('input[name=sheet]').setInputFiles(book)
    await sheet.getByRole('button', { name: 'Проверить' }).click()
    const warned = sheet.locator('[data-test=sheet-preview] [data-test=withheld]')
    await warned.getByText('1 товар, который сейчас продаётся, уйдёт на проверку: группа «Кондитерские изделия» ещё не сопоставлена с категориями.').waitFor()
    assert.equal(await warned.getByRole('link', { name: /Сначала решите группы/ }).getAttribute('href'), '#/feed')
    await screenshots(page, 'sheet-withheld')
    // Nothing changed: the chocolate still sells.
    assert.equal((await server.lane('GET', `/api/v1/catalog/item?gtin=${CHOC}`)).found, true)
    assert.deepEqual(page.errors, [])
  })

  test('a 1C upload of undecided groups keeps the age categories, and each group is decided on purpose', async () => {
    const reply = await server.import1C([
      { sku: 'BEER-1', name: 'Пиво светлое 0,5 л', price: '550.00', group: 'Пиво', barcodes: [BEER[0]] },
      { sku: 'BEER-2', name: 'Пиво тёмное 0,5 л', price: '600.00', group: 'Пиво', barcodes: [BEER[1]] },
      { sku: 'CHOC', name: 'Шоколад молочный', price: '450.00', group: 'Кондитерские изделия', barcodes: [CHOC] },
    ])
    assert.deepEqual(reply.withheld, [{ group: 'Кондитерские изделия', articles: 1 }, { group: 'Пиво', articles: 2 }])
    assert.equal((await server.lane('GET', `/api/v1/catalog/item?gtin=${BEER[0]}`)).found, false, 'held articles do not sell')

    // Сегодня says so, with the way to the groups.
    await section(page, 'today', 'Сегодня')
    const notice = page.locator('[data-test=held-today]')
    await notice.getByText('3 товара на проверке — на кассах не продаются.').waitFor()
    assert.equal(await notice.getByRole('link', { name: 'Решить группы из 1С' }).getAttribute('href'), '#/feed')

    await section(page, 'feed', 'Выгрузка из 1С')
    const groups = page.locator('[data-test=waiting-group]')
    await groups.first().waitFor()
    const beer = groups.filter({ has: page.locator('legend', { hasText: 'Пиво' }) })
    const sweets = groups.filter({ has: page.locator('legend', { hasText: 'Кондитерские изделия' }) })
    // The beer's own category is suggested and ticked; the sweets have none
    // and no decision is made for them until one is ticked.
    await beer.locator('[data-test=suggested]').getByText('Алкоголь до 30%, пиво (21+)').waitFor()
    assert.equal(await beer.getByRole('checkbox', { name: /Алкоголь до 30%, пиво/ }).isChecked(), true)
    await beer.getByText('Например: Пиво светлое 0,5 л, Пиво тёмное 0,5 л').waitFor()
    assert.equal(await sweets.getByRole('button', { name: 'Сохранить решение' }).isDisabled(), true)
    assert.equal(await page.getByRole('button', { name: 'Без ограничений' }).count(), 0, 'no button decides by default')
    await screenshots(page, 'feed-groups')

    await sweets.getByRole('checkbox', { name: /Без ограничений/ }).check()
    await sweets.getByRole('button', { name: 'Сохранить решение' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.getByText('1 товар будет продаваться без проверки возраста.').waitFor()
    await screenshots(page, 'feed-decision-pin')
    await confirmPin(page, server.manager.pin)
    await page.getByText('Группа «Кондитерские изделия» решена; в продажу вышло 1 товар.').waitFor()

    await beer.getByRole('button', { name: 'Сохранить решение' }).click()
    await dialog.getByText('2 товара получат категорию Алкоголь до 30%, пиво (21+) — на кассе спросят возраст от 21 лет.').waitFor()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Группа «Пиво» решена; в продажу вышло 2 товара.').waitFor()
    const sold = await server.lane('GET', `/api/v1/catalog/item?gtin=${BEER[0]}`)
    assert.equal(sold.found, true)
    assert.notEqual(sold.item.Restrictions, 0, 'the beer is sold with its age check')
    assert.equal((await server.lane('GET', `/api/v1/catalog/item?gtin=${CHOC}`)).item.Restrictions, 0)
    assert.deepEqual(page.errors, [])
  })

  test('an article held for a missing price shows why, is found by the held filter, and sells once priced', async () => {
    const r = await fetch(`${server.url}/api/v1/import/products`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${server.setting('importToken')}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ mode: 'partial', source: '1c', holdWithoutPrice: true, items: [{ sku: 'TEA', name: 'Чай чёрный', price: '', barcodes: [TEA] }] }),
    })
    assert.equal(r.status, 200)
    await section(page, 'products', 'Товары')
    await page.locator('[data-test=held-note]').getByText('1 товар на проверке — на кассах не продаются.').waitFor()
    await page.locator('select[name=show]').selectOption('held')
    const rows = page.locator('[data-test=product-list] tr.pick')
    await rows.first().waitFor()
    assert.equal(await rows.count(), 1)
    await screenshots(page, 'products-held')
    // Rows take the keyboard: Tab reaches them, Enter opens one.
    await rows.first().focus()
    await page.keyboard.press('Enter')
    const editor = page.locator('[data-test=product-editor]')
    await editor.locator('[data-test=hold]').getByText('Причина: цена не указана — товар не продаётся, пока менеджер её не поставит').waitFor()
    await screenshots(page, 'product-held-editor')
    await editor.locator('input[name=price]').fill('650')
    await editor.getByRole('button', { name: 'Сохранить товар' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Товар «Чай чёрный» сохранён.').waitFor()
    assert.equal(await editor.locator('[data-test=hold]').count(), 0)
    const sold = await server.lane('GET', `/api/v1/catalog/item?gtin=${TEA}`)
    assert.equal(sold.found, true)
    assert.equal(sold.item.UnitPrice, 65000)

    // The page's own save moved the catalogue on: a whole save now goes through.
    await page.getByRole('button', { name: 'Сохранить весь каталог' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText(/^Каталог сохранён: 4 товара\./).waitFor()
    assert.equal(await page.locator('[data-test=catalog-changed]').count(), 0)
    assert.deepEqual(page.errors, [])
  })

  test('the price-changed-today filter lists what 1C, the whole save and the editor repriced, and nothing else', async () => {
    await server.import1C([{ sku: 'CHOC', name: 'Шоколад молочный', price: '480.00', group: 'Кондитерские изделия', barcodes: [CHOC] }])
    // Товары loads the catalogue as it is shown: through another section.
    await section(page, 'today', 'Сегодня')
    await section(page, 'products', 'Товары')
    const show = page.locator('select[name=show]')
    const rows = page.locator('[data-test=product-list] tr.pick')
    // The tea was priced in the editor and kept its mark through the whole save.
    await show.selectOption('pricetoday')
    await rows.first().waitFor()
    // A row's label is "<name>, <price>".
    const names = async () => (await rows.evaluateAll((trs) => trs.map((tr) => tr.getAttribute('aria-label').slice(0, tr.getAttribute('aria-label').lastIndexOf(', '))))).sort()
    assert.deepEqual(await names(), ['Чай чёрный', 'Шоколад молочный'])
    assert.equal(await show.locator('option[value=pricetoday]').innerText(), 'цена изменена сегодня (2)')
    await screenshots(page, 'products-price-today')

    await show.selectOption('all')
    await page.locator('input[name=product-search]').fill('тёмное')
    await rows.getByText('Пиво тёмное 0,5 л').click()
    const editor = page.locator('[data-test=product-editor]')
    await editor.locator('input[name=price]').fill('610')
    await editor.getByRole('button', { name: 'Сохранить товар' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Товар «Пиво тёмное 0,5 л» сохранён.').waitFor()
    await page.locator('input[name=product-search]').fill('')
    await show.selectOption('pricetoday')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=product-list] tr.pick').length === 3)
    assert.deepEqual(await names(), ['Пиво тёмное 0,5 л', 'Чай чёрный', 'Шоколад молочный'])
    assert.deepEqual(page.errors, [])
  })

  test('adding by barcode when the national catalogue does not answer offers the form, needs a price and keeps the category', async () => {
    await section(page, 'products', 'Товары')
    const form = page.locator('[data-test=by-barcode]')
    const code = '4870204391527'
    await form.locator('input[name=nct-code]').fill(code)
    await form.getByRole('button', { name: 'Найти в национальном каталоге' }).click()
    await form.getByText('Национальный каталог сейчас не отвечает — заполните товар сами или попробуйте найти его позже.').waitFor()
    assert.equal(await form.getByRole('alert').count(), 0, 'no raw failure is shown')
    const save = form.getByRole('button', { name: 'Сохранить товар' })
    await form.locator('input[name=new-name]').fill('Пиво нефильтрованное 0,5 л')
    assert.equal(await save.isDisabled(), true, 'no price, no save')
    await form.getByText('Укажите цену.').waitFor()
    await form.locator('input[name=new-price]').fill('720,50')
    await form.getByRole('checkbox', { name: /Алкоголь до 30%, пиво/ }).check()
    await form.locator('select[name=vat]').selectOption('16')
    await form.locator('select[name=unit]').selectOption('piece')
    await screenshots(page, 'product-by-hand')
    await save.click()
    await confirmPin(page, server.manager.pin)
    await form.getByText(`Товар ${code} сохранён.`).waitFor()
    const sold = await server.lane('GET', `/api/v1/catalog/item?gtin=${code}`)
    assert.equal(sold.found, true)
    assert.equal(sold.item.UnitPrice, 72050)
    assert.notEqual(sold.item.Restrictions, 0, 'the beer asks for an age check')

    // A whole save with an article without a price stops in the browser.
    await page.getByRole('button', { name: 'Новый товар' }).click()
    await page.locator('[data-test=product-editor] input[name=price]').fill('')
    await page.getByRole('button', { name: 'Сохранить весь каталог' }).click()
    await page.getByRole('alert').getByText('У товара «Новый товар» не указана цена — укажите её, затем сохраните каталог.').waitFor()
    assert.equal(await page.getByRole('dialog').count(), 0, 'no PIN is asked')
    assert.deepEqual(page.errors, [])
  })
})

describe('settings staff read in any browser language', () => {
  const server = new Server()
  let page
  before(async () => {
    await server.start()
    server.manager = await server.setUp()
    page = await openSignedIn(browser, server)
  })
  after(async () => {
    await page?.context().close()
    await server.remove()
  })

  test('sale windows show 24-hour times, offer the note with new hours, and a category goes only when confirmed', async () => {
    // An English browser: its own time fields would say "09:00 PM".
    const english = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' })
    const en = await english.newPage()
    await en.goto(server.url)
    await en.getByLabel('Код сотрудника').fill(server.manager.uid)
    await en.getByLabel('PIN').fill(server.manager.pin)
    await en.getByRole('button', { name: 'Войти' }).click()
    await en.goto(`${server.url}/#/rules`)
    const from = en.locator('input[name=window-0-from]')
    await from.waitFor()
    assert.equal(await from.inputValue(), '21:00')
    assert.equal(await from.getAttribute('type'), null, 'not the browser\u2019s own time field')
    await from.fill('2200')
    await from.blur()
    assert.equal(await from.inputValue(), '22:00')
    const offer = en.locator('[data-test=note-hours]')
    await offer.getByText('«Крепкий алкоголь свыше 30%: продажа запрещена с 22:00 до 12:00»').waitFor()
    await offer.getByRole('button', { name: 'Обновить текст' }).click()
    assert.equal(await en.locator('textarea[name=window-0-note]').inputValue(), 'Крепкий алкоголь свыше 30%: продажа запрещена с 22:00 до 12:00')
    assert.equal(await offer.count(), 0)
    await screenshots(en, 'rules-windows')

    const categories = en.locator('.staff-card.category')
    const before = await categories.count()
    const asked = []
    en.once('dialog', (d) => {
      asked.push(d.message())
      d.dismiss()
    })
    await categories.first().getByRole('button', { name: 'Удалить категорию' }).click()
    await en.waitForTimeout(50)
    assert.deepEqual(asked, ['Удалить категорию «Крепкий алкоголь (свыше 30%)»? Период запрета с 22:00 до 12:00 останется без категорий и тоже будет удалён. Изменение вступит в силу после сохранения.'])
    assert.equal(await categories.count(), before, 'staying keeps the category')
    // Agreed to, the category goes with the window it alone filled.
    const windows = en.locator('.window-block')
    const windowsBefore = await windows.count()
    en.once('dialog', (d) => d.accept())
    await categories.first().getByRole('button', { name: 'Удалить категорию' }).click()
    await en.waitForFunction((n) => document.querySelectorAll('.staff-card.category').length === n, before - 1)
    assert.equal(await windows.count(), windowsBefore - 1)
    await en.getByRole('button', { name: 'Сохранить', exact: true }).click()
    await confirmPin(en, server.manager.pin)
    await en.getByText('Сохранено.').waitFor()
    const rules = (await (await server.staff(server.manager.uid, server.manager.pin))('GET', '/api/admin/config')).rules
    assert.equal(rules.categories.some((c) => c.id === 'alcohol-strong'), false)
    assert.equal(rules.windows.length, windowsBefore - 1)

    // A window without categories is refused in Russian, saying what to do.
    await en.locator('.window-block').first().getByRole('checkbox', { name: 'Алкоголь до 30%, пиво' }).uncheck()
    await en.getByRole('button', { name: 'Сохранить', exact: true }).click()
    await confirmPin(en, server.manager.pin)
    await en.getByRole('alert').getByText('Период запрета с 23:00 до 08:00 не относится ни к одной категории — отметьте категории или удалите период.').waitFor()
    await english.close()
  })

  test('the 1C key card gives an address with a copy button, and says when it only works on this PC', async () => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url })
    await section(page, 'feed', 'Выгрузка из 1С')
    await page.getByRole('button', { name: 'Показать ключ' }).click()
    await confirmPin(page, server.manager.pin)
    const address = `${server.url}/api/v1/import/products`
    assert.equal(await page.locator('[data-test=import-url]').innerText(), address)
    // This server listens on loopback only: no shop-network address exists.
    await page.getByText('Сервер не нашёл своего адреса в сети магазина — этот адрес работает только на этом компьютере.', { exact: false }).waitFor()
    await page.getByRole('button', { name: 'Копировать адрес' }).click()
    await page.getByRole('status').getByText('Адрес скопирован.').waitFor()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address)
    await page.getByRole('button', { name: 'Скрыть' }).click()
    assert.deepEqual(page.errors, [])
  })

  test('the time zone is chosen from a list with Kazakhstan first, and a failed test letter is not shown as success', async () => {
    await section(page, 'store', 'Магазин')
    const zone = page.locator('select[name=timezone]')
    await zone.waitFor()
    const first = await zone.locator('option').evaluateAll((os) => os.slice(0, 2).map((o) => o.value))
    assert.deepEqual(first, ['Asia/Almaty', 'Asia/Qostanay'])
    assert.equal(await zone.inputValue(), 'Asia/Almaty')

    const card = page.locator('.card', { has: page.getByRole('heading', { name: 'Почта для чеков' }) })
    const field = (name) => card.locator('.field', { hasText: name }).locator('input, select').first()
    await field('Сервер').fill('127.0.0.1')
    await field('Порт').fill(String(await closedPort()))
    await field('Защита').selectOption('none')
    await field('Адрес отправителя').fill('shop@mail.kz')
    await field('Тестовое письмо на').fill('manager@mail.kz')
    await card.getByRole('button', { name: 'Сохранить почту' }).click()
    await confirmPin(page, server.manager.pin)
    const said = card.locator('[data-test=mail-note]')
    await said.waitFor()
    assert.match(await said.innerText(), /^Настройки сохранены, но тестовое письмо не ушло: почтовый сервер 127\.0\.0\.1:\d+ не отвечает — проверьте адрес сервера и порт\.$/)
    assert.equal(await said.getAttribute('class'), 'note stop')
    assert.equal(await said.getAttribute('role'), 'alert')
    await screenshots(page, 'store-mail-failed')
    assert.deepEqual(page.errors, [])
  })
})

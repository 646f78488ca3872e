// The sections that read and change the shop, in a real browser against the
// built server.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { confirmPin, openBrowser, openSignedIn, receipt, screenshots, shopServer } from './harness.mjs'

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

// Opens a section by its fragment and waits for its title.
async function section(page, id, title) {
  await page.goto(`${new URL(page.url()).origin}/#/${id}`)
  await page.getByRole('heading', { name: title, exact: true }).first().waitFor()
}

// A JPEG drawn by the browser itself, as a file to choose.
async function picture(page, name) {
  const url = await page.evaluate(() => {
    const c = document.createElement('canvas')
    c.width = 64
    c.height = 48
    const g = c.getContext('2d')
    g.fillStyle = '#c33'
    g.fillRect(0, 0, 64, 48)
    return c.toDataURL('image/jpeg')
  })
  return { name, mimeType: 'image/jpeg', buffer: Buffer.from(url.split(',')[1], 'base64') }
}

describe('the sections of a shop', () => {
  const server = shopServer()
  let page
  before(async () => (page = await openSignedIn(browser, server)))
  after(async () => page?.context().close())

  test('/ui.js serves the helpers the lanes’ screens share with the console', async () => {
    const res = await fetch(`${server.url}/ui.js`)
    assert.equal(res.status, 200)
    assert.match(res.headers.get('content-type'), /^text\/javascript/)
    const got = await page.evaluate(async () => {
      const ui = await import('/ui.js')
      const root = document.createElement('div')
      ui.applyTheme({ accent: '#112233', 'bad key': '#000' }, root)
      const first = root.style.getPropertyValue('--accent')
      ui.applyTheme({ ink: '#010101' }, root)
      return [ui.tenge('-1234.5'), ui.count(21, ['чек', 'чека', 'чеков']), ui.count(5, ['чек', 'чека', 'чеков']), first, root.style.getPropertyValue('--accent'), root.style.getPropertyValue('--ink'), root.style.length]
    })
    assert.deepEqual(got, ['−1\u202f234,50\u202f₸', '21 чек', '5 чеков', '#112233', '', '#010101', 1])
  })

  test('staff: the last enabled manager stays, checks stop a save in the browser, and a new member gets a code', async () => {
    const pin = server.manager.pin
    await section(page, 'staff', 'Сотрудники')
    const cards = page.locator('[data-test=staff-card]')
    await cards.first().waitFor()
    // New members go on top: the first manager stays the last card.
    const boss = cards.last()
    assert.equal(await boss.getByRole('button', { name: 'Удалить' }).isDisabled(), true, 'the only manager cannot be deleted')
    assert.equal(await boss.getByRole('checkbox').isDisabled(), true, 'nor disabled')

    await page.getByRole('button', { name: 'Добавить сотрудника' }).click()
    const added = cards.first()
    // Staff read names and staff codes only: the internal id stays in the document.
    assert.equal(await added.locator('input[name=id]').count(), 0)
    assert.equal(await page.getByText(/employee-\d+/).count(), 0)
    assert.equal(await added.locator('select[name=role]').inputValue(), 'attendant')
    const save = page.getByRole('button', { name: 'Сохранить', exact: true })
    const stopped = [
      [async () => {}, 'нет имени'],
      [async () => added.locator('input[name=name]').fill('Берик'), null],
      [async () => added.locator('input[name=new-pin]').fill('12a4'), 'от 4 до 8 цифр'],
    ]
    for (const [change, words] of stopped) {
      await change()
      if (!words) continue
      await save.click()
      await page.locator('[data-test=staff-problem]').getByText(words).waitFor()
      assert.equal(await page.getByRole('dialog').count(), 0, `no PIN is asked while "${words}"`)
    }
    await added.locator('input[name=new-pin]').fill('4321')

    // A second manager frees the first; disabling him locks the second.
    await added.locator('select[name=role]').selectOption('manager')
    assert.equal(await boss.getByRole('checkbox').isDisabled(), false)
    await boss.getByRole('checkbox').uncheck()
    assert.equal(await added.getByRole('checkbox').isDisabled(), true, 'the one enabled manager left is locked')
    assert.equal(await added.getByRole('button', { name: 'Удалить' }).isDisabled(), true)
    await boss.getByRole('checkbox').check()
    await added.locator('select[name=role]').selectOption('attendant')

    await save.click()
    await confirmPin(page, pin === '0000' ? '1111' : '0000')
    await page.getByRole('dialog').getByRole('alert').waitFor()
    await screenshots(page, 'pin-dialog')
    await confirmPin(page, pin)
    await page.getByText('Сохранено.').waitFor()
    await screenshots(page, 'staff')
    const saved = cards.first()
    assert.equal(await saved.locator('input[name=name]').inputValue(), 'Берик')
    const stored = (await (await server.staff(server.manager.uid, pin))('GET', '/api/admin/config')).staff.find((s) => s.name === 'Берик')
    assert.match(stored.id, /^employee-\d+$/, 'the page still makes the internal id')
    assert.match(await saved.locator('strong').textContent(), /^[A-Z0-9]{6}$/, 'the new member has a staff code')
    assert.equal(await saved.locator('input[name=new-pin]').inputValue(), '', 'no PIN stays in the page')

    // The server refuses a document without an enabled manager too.
    const as = await server.staff(server.manager.uid, pin)
    const { themeTokens, mail, ...config } = await as('GET', '/api/admin/config')
    for (const s of config.staff) if (s.role === 'manager') s.disabled = true
    await assert.rejects(as('PUT', '/api/admin/config', { config, pin }), /: 4\d\d /)
    assert.deepEqual(page.errors, [])
  })

  test('receipts: lines chosen in the journal go to the lane as a refund command', async () => {
    await server.lane('POST', '/api/v1/sales', receipt('F-2001', 'lane-02'))
    await section(page, 'receipts', 'Чеки')
    await page.getByRole('button', { name: 'F-2001' }).click()
    await page.getByLabel('Вернуть Вода').check()
    await page.getByLabel('Причина возврата').fill('брак')
    await screenshots(page, 'receipts')
    await page.getByRole('button', { name: 'Вернуть выбранное' }).click()
    // The dialog says how much goes back and how; the lane has never been seen.
    assert.equal(await page.locator('[data-test=pin-text]').textContent(), 'Касса lane-02 вернёт 1 позицию на 234,50\u202f₸. Деньги вернутся так же, как оплачен чек: картой 1\u202f234,50\u202f₸.')
    assert.match(await page.locator('[data-test=pin-warning]').textContent(), /lane-02 ещё не выходила на связь/)
    await confirmPin(page, server.manager.pin)
    const outcome = page.locator('[data-test=refund-outcome]')
    await outcome.getByText('поставлена в очередь кассы lane-02: ждёт, пока касса возьмёт команду').waitFor()
    // The queued line is no longer offered; the other one still is.
    await page.getByText('в очереди', { exact: true }).waitFor()
    assert.equal(await page.getByLabel('Вернуть Вода').count(), 0)
    assert.equal(await page.getByLabel('Вернуть Хлеб').count(), 1)
    const { commands } = await server.lane('GET', '/api/v1/commands', undefined, 'lane-02')
    assert.deepEqual(
      commands.map((c) => [c.kind, c.lines, c.reason]),
      [['refund:F-2001', [2], 'брак']],
    )
    await server.lane('PUT', `/api/v1/commands/${commands[0].id}`, { ok: false, detail: 'терминал не ответил' }, 'lane-02')
    await outcome.getByText('касса не смогла вернуть: терминал не ответил').waitFor({ timeout: 4000 })
    assert.deepEqual(page.errors, [])
  })

  test('lanes: a lane seen by its heartbeat takes an X-report command and lists it', async () => {
    await server.lane('POST', '/api/v1/lanes', {
      laneId: 'lane-03', online: true, shiftOpen: true, phase: 'scanning', at: new Date().toISOString(),
      items: 1, total: '450.00', lines: [{ name: 'Сок', qty: '1', total: '450.00' }],
    })
    await section(page, 'lanes', 'Кассы')
    const card = page.locator('.lane-card', { has: page.getByRole('heading', { name: 'lane-03' }) })
    await card.getByText('сканирует').waitFor({ timeout: 4500 })
    await card.getByRole('button', { name: 'Управление' }).click()
    await card.getByRole('button', { name: 'X-отчёт' }).click()
    await confirmPin(page, server.manager.pin)
    await card.getByText('Команда «X-отчёт» поставлена в очередь кассы lane-03.').waitFor()
    await card.getByRole('cell', { name: 'X-отчёт', exact: true }).waitFor()
    await card.getByRole('cell', { name: /ждёт кассу/ }).waitFor()
    // The open card follows the lane collecting and answering it.
    const { commands: collected } = await server.lane('GET', '/api/v1/commands', undefined, 'lane-03')
    await server.lane('PUT', `/api/v1/commands/${collected[0].id}`, { ok: true }, 'lane-03')
    await card.getByRole('cell', { name: /выполнено/ }).waitFor({ timeout: 4000 })
    // Closing the shift while a customer is mid-basket warns, naming the basket.
    await card.getByRole('button', { name: 'Закрыть смену (Z-отчёт)' }).click()
    assert.match(await page.locator('[data-test=pin-warning]').textContent(), /На кассе lane-03 сейчас покупка: 1 позиция на 450,00/)
    await page.getByRole('dialog').getByRole('button', { name: 'Отмена' }).click()
    await screenshots(page, 'lanes')
    await section(page, 'today', 'Сегодня')
    await page.getByRole('heading', { name: /lane-03 · 1 позиция · 450,00/ }).waitFor()
    await page.getByRole('cell', { name: 'Сок' }).waitFor()
    await section(page, 'lanes', 'Кассы')
    await card.getByRole('button', { name: 'Управление' }).click()

    // Lane settings the browser stops before asking for the PIN.
    const save = card.getByRole('button', { name: 'Сохранить настройки касс' })
    await card.getByRole('button', { name: 'Добавить терминал' }).click()
    await card.getByRole('button', { name: 'Добавить кнопку' }).click()
    const field = (label) => card.getByLabel(label, { exact: true })
    const stopped = [
      [async () => {}, 'у терминала нет названия'],
      [async () => field('Название').fill('T1'), 'нет адреса'],
      [async () => field('Адрес терминала').fill('10.0.0.5'), 'у кнопки оплаты нет надписи'],
      [async () => field('Надпись').fill('Картой'), 'ссылается на терминал, которого нет'],
      [async () => {
        await card.locator('select[name=pay-terminal]').selectOption('T1')
        await field('Вид (пусто — демонстрационный режим)').fill('webkassa')
        await field('Логин').fill('kassa3')
        await field('Номер кассы').fill('3')
      }, 'нужны логин, пароль и номер кассы'],
    ]
    for (const [change, words] of stopped) {
      await change()
      await save.click()
      await card.getByRole('alert').getByText(words).waitFor()
      assert.equal(await page.getByRole('dialog').count(), 0, `no PIN is asked while "${words}"`)
    }
    await field('Пароль').fill('kkm-secret')
    await save.click()
    await confirmPin(page, server.manager.pin)
    await card.getByText('Сохранено.').waitFor()
    assert.equal(await field('Пароль').inputValue(), '', 'the stored password is not shown')
    assert.equal(await field('Пароль').getAttribute('placeholder'), 'не менять')

    // A terminal the lane has been given can be checked from here.
    await card.getByRole('button', { name: 'Проверить терминал' }).click()
    await confirmPin(page, server.manager.pin)
    await card.getByText('Команда «Проверка терминала T1» поставлена в очередь кассы lane-03.').waitFor()
    await card.getByRole('cell', { name: 'Проверка терминала T1' }).waitFor()
    const { commands } = await server.lane('GET', '/api/v1/commands', undefined, 'lane-03')
    // The X-report was collected and answered above.
    assert.deepEqual(commands.map((c) => c.kind), ['checkterminal:T1'])
    assert.deepEqual(collected.map((c) => c.kind), ['xreport'])
    assert.deepEqual(page.errors, [])
  })

  test('products: a new article saved with the PIN is found by a lane lookup', async () => {
    await section(page, 'products', 'Товары')
    await page.getByRole('button', { name: 'Новый товар' }).click()
    const editor = page.locator('[data-test=product-editor]')
    assert.match(await editor.locator('input[name=sku]').inputValue(), /^NEW-\d+$/)
    assert.equal(await editor.locator('input[name=price]').inputValue(), '0.00')
    assert.equal(await editor.locator('select[name=vat]').inputValue(), '16')
    await editor.locator('input[name=sku]').fill('MILK')
    await editor.locator('input[name=name-ru]').fill('Молоко 1 л')
    await editor.locator('input[name=name-kk]').fill('Сүт 1 л')
    await editor.locator('input[name=price]').fill('520.00')
    await editor.locator('input[name=barcodes]').fill('4870001234560')
    await editor.locator('input[name=barcodes]').blur()
    await editor.getByRole('button', { name: 'Сохранить товар' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Товар «Молоко 1 л» сохранён.').waitFor()
    assert.equal(await editor.locator('input[name=sku]').getAttribute('readonly'), '', 'a saved article keeps its code')
    await page.getByLabel('Поиск по названию, SKU или штрихкоду').fill('молоко')
    await page.getByRole('cell', { name: 'Молоко 1 л' }).waitFor()
    await screenshots(page, 'products')
    const answer = await server.lane('GET', '/api/v1/catalog/item?gtin=4870001234560&lang=ru')
    assert.equal(answer.found, true)
    assert.equal(answer.item.SKU, 'MILK')
    assert.equal(answer.name, 'Молоко 1 л')
    assert.deepEqual(page.errors, [])
  })

  test('products: edits never put back what 1C changed meanwhile, and leaving with edits asks first', async () => {
    const make = async (sku, name, price) => {
      await page.getByRole('button', { name: 'Новый товар' }).click()
      const editor = page.locator('[data-test=product-editor]')
      await editor.locator('input[name=sku]').fill(sku)
      await editor.locator('input[name=name-ru]').fill(name)
      await editor.locator('input[name=price]').fill(price)
      await editor.getByRole('button', { name: 'Сохранить товар' }).click()
      await confirmPin(page, server.manager.pin)
      await page.getByText(`Товар «${name}» сохранён.`).waitFor()
    }
    await section(page, 'products', 'Товары')
    await make('BREAD', 'Хлеб', '200')
    await make('KEFIR', 'Кефир', '400')

    // 1C changes the bread's price while the page is open; the manager then
    // saves the kefir alone: the bread keeps 1C's price.
    await server.import1C([{ sku: 'BREAD', name: 'Хлеб', price: '230' }])
    const search = page.getByLabel('Поиск по названию, SKU или штрихкоду')
    await search.fill('кефир')
    await page.getByRole('cell', { name: 'Кефир' }).click()
    const editor = page.locator('[data-test=product-editor]')
    await editor.locator('input[name=price]').fill('420')
    await editor.getByRole('button', { name: 'Сохранить товар' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Товар «Кефир» сохранён.').waitFor()
    const stored = await (await server.staff(server.manager.uid, server.manager.pin))('GET', '/api/admin/catalog')
    assert.equal(stored.products.find((p) => p.sku === 'BREAD').price, '230', 'the single save left the bread alone')
    assert.equal(stored.products.find((p) => p.sku === 'KEFIR').price, '420')

    // A whole save from the same stale page is refused, and the page offers
    // to load the catalogue again.
    await server.import1C([{ sku: 'BREAD', name: 'Хлеб', price: '240' }])
    await page.getByRole('button', { name: 'Сохранить весь каталог' }).click()
    await confirmPin(page, server.manager.pin)
    const changed = page.locator('[data-test=catalog-changed]')
    await changed.getByText(/Каталог изменился, пока вы его редактировали — обновить\?/).waitFor()
    await screenshots(page, 'products-changed')
    await changed.getByRole('button', { name: 'Обновить каталог' }).click()
    await search.fill('хлеб')
    await page.getByRole('row', { name: /Хлеб/ }).getByText(/^240,00/).waitFor()

    // Leaving with an edit not saved asks first: staying keeps the section.
    await page.getByRole('cell', { name: 'Хлеб' }).click()
    await editor.locator('input[name=price]').fill('999')
    // Every question the page asks is kept and answered "stay".
    const asked = []
    let answered = Promise.resolve()
    const answer = (d) => {
      asked.push(d.message())
      answered = d.dismiss()
    }
    page.on('dialog', answer)
    await page.locator('.rail').getByRole('link', { name: 'Чеки' }).click()
    await page.waitForFunction(() => location.hash === '#/products')
    for (let i = 0; i < 100 && asked.length === 0; i++) await page.waitForTimeout(20)
    await answered
    assert.deepEqual(asked, ['Изменения товара не сохранены. Уйти без сохранения?'])
    assert.equal(await editor.locator('input[name=price]').inputValue(), '999', 'the edit is still there')
    assert.match(page.url(), /#\/products$/)
    // Once saved, leaving asks nothing.
    await editor.getByRole('button', { name: 'Сохранить товар' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Товар «Хлеб» сохранён.').waitFor()
    await page.locator('.rail').getByRole('link', { name: 'Чеки' }).click()
    await page.waitForURL(/#\/receipts$/)
    page.off('dialog', answer)
    assert.equal(asked.length, 1)
    assert.deepEqual(page.errors, [])
  })

  test('products: a preview names the hidden sheets it skipped, lists the first rejections with their cells and says how many there are', async () => {
    // Old prices on a hidden sheet in front; a price with three decimals and
    // 1,200 rows with broken barcodes; a CSV renamed .xlsx.
    const book = join(server.dir, 'long.xlsx')
    execFileSync('/usr/bin/python3', ['-c', [
      'import sys, openpyxl',
      'wb = openpyxl.Workbook(); old = wb.active; old.title = "Старые цены"; old.sheet_state = "hidden"',
      'old.append(["Штрихкод", "Наименование", "Цена"])',
      'ws = wb.create_sheet("Прайс")',
      'ws.append(["Штрихкод", "Наименование", "Цена", "НДС"])',
      'ws.append(["4870001234577", "Чай чёрный", 450, "16 %"])',
      'ws.append(["4870001234584", "Соль", "10,005", "Без НДС"])',
      'for i in range(1200): ws.append([f"12AB{i}", f"Товар {i}", 100])',
      'wb.save(sys.argv[1])',
    ].join('\n'), book])
    const csv = join(server.dir, 'prices.xlsx')
    writeFileSync(csv, 'Штрихкод;Наименование;Цена\n4870001234577;Чай;450\n')
    await section(page, 'products', 'Товары')
    const sheet = page.locator('[data-test=sheet-import]')
    await sheet.locator('input[name=sheet]').setInputFiles(csv)
    await sheet.getByRole('button', { name: 'Проверить' }).click()
    await sheet.getByRole('alert').getByText('это текстовый файл (например, CSV), а не книга Excel — сохраните файл в формате .xlsx (Excel 2007 и новее)').waitFor()

    await sheet.locator('input[name=sheet]').setInputFiles(book)
    await sheet.getByRole('button', { name: 'Проверить' }).click()
    const preview = sheet.locator('[data-test=sheet-preview]')
    await preview.getByText('Проверка: ничего не изменено · лист «Прайс», заголовок в строке 1').waitFor()
    await preview.locator('[data-test=hidden-sheets]').getByText('Пропущено 1 скрытый лист: «Старые цены»').waitFor()
    const rejected = preview.locator('[data-test=sheet-rejected]')
    await rejected.locator('summary').getByText(/^Отклонено 1.201 строка$/).waitFor()
    await rejected.locator('summary').click()
    await rejected.getByText(/Показаны первые 1.000 строк/).waitFor()
    assert.equal(await rejected.locator('li').count(), 1000)
    assert.match(await rejected.locator('li').first().innerText(), /^строка 3, ячейка C3: цена «10,005» — больше двух знаков после запятой; округлите до тиынов — Соль$/)
    await screenshots(page, 'sheet-rejections')
    assert.deepEqual(page.errors, [])
  })

  test('products: a spreadsheet is checked, loaded with the PIN, and its photo job is followed to its report', async () => {
    // A price list written by openpyxl; the photo link points into this
    // machine, which the fetcher refuses without sending anything.
    const book = join(server.dir, 'price.xlsx')
    execFileSync('/usr/bin/python3', ['-c', [
      'import sys, openpyxl',
      'wb = openpyxl.Workbook(); ws = wb.active; ws.title = "Прайс"',
      'ws.append(["Артикул", "Наименование", "Штрихкод", "Цена", "Фото"])',
      'ws.append(["TEA", "Чай чёрный", "4870001234577", 450, "http://127.0.0.1:9/tea.jpg"])',
      'ws.append(["SALT", "Соль", "4870001234584", 120, None])',
      'wb.save(sys.argv[1])',
    ].join('\n'), book])
    await section(page, 'products', 'Товары')
    const sheet = page.locator('[data-test=sheet-import]')
    await sheet.locator('input[name=sheet]').setInputFiles(book)
    await sheet.getByRole('button', { name: 'Проверить' }).click()
    const preview = sheet.locator('[data-test=sheet-preview]')
    await preview.getByText('Проверка: ничего не изменено · лист «Прайс», заголовок в строке 1').waitFor()
    await preview.getByText(/Новых: 2 товара/).waitFor()
    await preview.getByText('Распознаны столбцы: A — артикул, B — наименование, C — штрихкод, D — цена, E — фото').waitFor()
    await sheet.getByRole('button', { name: 'Загрузить' }).click()
    await confirmPin(page, server.manager.pin)
    await sheet.locator('[data-test=sheet-report]').getByText(/Новых: 2 товара/).waitFor()
    const job = sheet.locator('[data-test=photo-job]')
    await job.getByText(/скачано 0, пропущено 0, не удалось 1 из 1/).waitFor()
    assert.equal(await job.locator('progress').getAttribute('value'), '1')
    // Why, in words staff can act on.
    const failed = job.locator('[data-test=photo-failed]')
    await failed.getByText('Не удалось скачать 1 фотографию — что сделать').click()
    await failed.getByText('ссылка ведёт во внутреннюю сеть магазина, а снимки берутся только из интернета — выложите снимок на сайт и укажите его адрес').waitFor()
    assert.equal(await failed.getByText(/photofetch|inside/).count(), 0, 'no English reaches staff')
    await screenshots(page, 'sheet-import')
    const answer = await server.lane('GET', '/api/v1/catalog/item?gtin=4870001234577&lang=ru')
    assert.equal(answer.found, true)
    assert.equal(answer.item.SKU, 'TEA')
    assert.deepEqual(page.errors, [])
  })

  test('rules, 1C exchange and shop settings show and take their changes', async () => {
    await section(page, 'rules', 'Правила')
    // The shop's categories first: the section loads them when shown.
    const categories = page.locator('.card', { has: page.getByRole('heading', { name: 'Категории' }) }).locator('.staff-card')
    await categories.first().waitFor()
    const before = await categories.count()
    await page.getByRole('button', { name: 'Добавить категорию' }).click()
    assert.equal(await categories.count(), before + 1)
    assert.equal(await categories.last().getByLabel('Код').inputValue(), `category-${before + 1}`)
    await screenshots(page, 'rules')
    await page.getByRole('button', { name: 'Сохранить', exact: true }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Отмена' }).click()

    await section(page, 'feed', 'Выгрузка из 1С')
    await page.getByRole('heading', { name: 'Куда выгружает 1С' }).waitFor()
    // The page's clock is the test's from here: the key hides itself.
    await page.clock.install()
    await page.getByRole('button', { name: 'Показать ключ' }).click()
    await confirmPin(page, server.manager.pin)
    const token = page.getByText(server.setting('importToken'))
    await token.waitFor()
    await screenshots(page, 'feed')
    await page.clock.fastForward('01:50')
    assert.equal(await token.isVisible(), true)
    await page.clock.fastForward('00:15')
    await token.waitFor({ state: 'detached' })
    await page.getByRole('button', { name: 'Показать ключ' }).waitFor()

    await section(page, 'store', 'Магазин')
    const accent = page.getByLabel('Акцент', { exact: true })
    await accent.waitFor()
    await accent.fill('#1f5fbf')
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() === '#1f5fbf')
    await screenshots(page, 'store')
    await page.getByRole('button', { name: 'Сохранить настройки магазина' }).click()
    await confirmPin(page, server.manager.pin)
    await page.getByText('Сохранено.').waitFor()
    const as = await server.staff(server.manager.uid, server.manager.pin)
    assert.equal((await as('GET', '/api/admin/config')).store.theme.accent, '#1f5fbf')

    // A bag's price is saved as its own article, and said in the bags' card.
    await page.getByLabel('Найти пакет в каталоге (название, SKU или штрихкод)').fill('молоко')
    await page.getByRole('button', { name: /Молоко 1 л/ }).click()
    const bag = page.locator('.row', { has: page.getByText('Молоко 1 л', { exact: true }) }).first()
    await bag.getByLabel('Цена, ₸').fill('530.00')
    await page.getByRole('button', { name: 'Сохранить цены пакетов' }).click()
    await confirmPin(page, server.manager.pin)
    await page.locator('[data-test=bag-note]').getByText('Цены пакетов сохранены: 1 пакет.').waitFor()
    const milk = (await as('GET', '/api/admin/catalog')).products.find((p) => p.sku === 'MILK')
    assert.equal(milk.price, '530.00')
    assert.deepEqual(page.errors, [])
  })

  test('photos: an article photograph and the logo go up with the PIN; the wipe empties the catalogue and keeps the logo', async () => {
    const pin = server.manager.pin
    await section(page, 'products', 'Товары')
    await page.getByRole('cell', { name: 'Молоко 1 л' }).click()
    const editor = page.locator('[data-test=product-editor]')
    const chooser = editor.locator('input[name=photo-MILK]')

    // The browser refuses what the server would, before asking for the PIN.
    await chooser.setInputFiles({ name: 'milk.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') })
    await editor.getByRole('alert').getByText('Фотография должна быть в формате JPEG, PNG или WebP.').waitFor()
    assert.equal(await page.getByRole('dialog').count(), 0)

    // What only the server can tell, it tells in Russian in the dialog.
    const whole = await picture(page, 'milk.jpg')
    await chooser.setInputFiles({ ...whole, buffer: whole.buffer.subarray(0, whole.buffer.length >> 1) })
    await confirmPin(page, pin)
    const pinDialog = page.getByRole('dialog')
    await pinDialog.getByRole('alert').getByText('файл JPEG неполный — похоже, он оборван при скачивании; загрузите его снова').waitFor()
    await screenshots(page, 'product-photo-refused')
    await pinDialog.getByRole('button', { name: 'Отмена' }).click()

    await chooser.setInputFiles(whole)
    await confirmPin(page, pin)
    const photo = editor.locator('img.preview')
    await photo.waitFor()
    assert.match(await photo.getAttribute('src'), /^\/photos\/MILK\.jpg\?v=\d+$/)
    await page.waitForFunction((img) => img.complete && img.naturalWidth === 64, await photo.elementHandle())
    await page.locator('tr', { hasText: 'Молоко 1 л' }).locator('img.thumb').waitFor()
    await screenshots(page, 'product-photo')

    await section(page, 'store', 'Магазин')
    await page.locator('input[name=photo-store-logo]').setInputFiles(await picture(page, 'logo.jpg'))
    await confirmPin(page, pin)
    const logo = page.locator('img.preview').first()
    await logo.waitFor()
    const logoSrc = await logo.getAttribute('src')
    assert.match(logoSrc, /^\/photos\/store-logo\.jpg\?v=/)

    await section(page, 'products', 'Товары')
    await page.getByRole('button', { name: 'Удалить каталог…' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.getByText(/^Уйдут \d+ товар\S* и 1 фотография\./).waitFor()
    const wipe = dialog.getByRole('button', { name: 'Удалить', exact: true })
    await dialog.getByLabel('Введите слово УДАЛИТЬ').fill('удалить')
    await dialog.getByLabel('PIN менеджера').fill(pin)
    assert.equal(await wipe.isDisabled(), true, 'the word must be typed as shown')
    await dialog.getByLabel('Введите слово УДАЛИТЬ').fill('УДАЛИТЬ')
    await screenshots(page, 'wipe')
    await wipe.click()
    await page.getByText(/Удалено \d+ товар\S* и 1 фотография\.\s+Копия базы: snapshot-[\d-]+-before-wipe\.db\./).waitFor()
    await page.getByText('0 товаров').waitFor()
    assert.equal((await server.lane('GET', '/api/v1/catalog/item?gtin=4870001234560&lang=ru')).found, false)
    assert.equal((await fetch(server.url + logoSrc)).status, 200, 'the logo stays')
    assert.deepEqual(page.errors, [])
  })
})

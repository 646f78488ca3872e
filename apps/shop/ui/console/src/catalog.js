// The catalogue as the editor and the carrier bags use it: saved whole,
// searched by SKU, name or barcode.
import { ApiError, call } from './api.js'
import { confirmWithPin } from './pin.js'

// Resolves with the server's reply, or null when the dialog was closed. The
// save carries the version it was loaded at: when the catalogue changed
// since (1C, another screen), the server refuses it and this resolves with
// { changed: the server's words } so that the screen can offer to reload.
export function saveCatalog(title, loaded, products) {
  const catalog = { products, embeddedBarcodes: loaded?.embeddedBarcodes || null }
  return confirmWithPin(title, async (pin) => {
    try {
      return await call('PUT', '/api/admin/catalog', { json: { catalog, pin, version: loaded?.version } })
    } catch (err) {
      if (err instanceof ApiError && err.status === 409 && err.body.error === 'catalog_changed') return { changed: err.body.detail }
      throw err
    }
  })
}

// One article saved alone, with its photograph when photoData holds one: no
// other article is touched. Resolves with the server's reply ({ product, photo }).
// With release the article goes back on sale whatever held it. With the
// version the page loaded, the reply carries the version the save left,
// but only when nothing else changed the catalogue meanwhile.
export function postProduct(product, pin, photoData = '', { release = false, version = '' } = {}) {
  // The price as typed ("650,50") in the form the server reads.
  const price = String(product.price ?? '').trim().replace(',', '.')
  const json = { product: { ...product, price }, photoData, pin }
  if (release) json.release = true
  if (version) json.version = version
  return call('POST', '/api/admin/product', { json })
}

// The same behind the PIN dialog; null when the dialog was closed.
export function saveProduct(product, { release = false, version = '' } = {}) {
  const name = product.names?.ru || product.sku
  const title = release ? `Вернуть в продажу «${name}»` : `Сохранить товар «${name}»`
  const text = release ? 'Товар снова будет продаваться на кассах, хотя причина проверки не снята.' : ''
  return confirmWithPin(title, (pin) => postProduct(product, pin, '', { release, version }), text)
}

// Why a typed price cannot be saved; '' when it can.
export function priceProblem(text) {
  const t = String(text ?? '').trim().replace(',', '.')
  if (!t) return 'Укажите цену.'
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return 'Цена пишется цифрами, например 650 или 650,50.'
  if (Number(t) <= 0) return 'Цена должна быть больше нуля.'
  return ''
}

// An article's SKU, names and barcodes in lower case, made once per article:
// joining and lower-casing 100,000 of them is most of a search's time.
const searchKeys = new WeakMap()
export function searchKey(p) {
  let key = searchKeys.get(p)
  if (key === undefined) {
    key = [p.sku, ...Object.values(p.names || {}), ...(p.barcodes || [])].join('\n').toLowerCase()
    searchKeys.set(p, key)
  }
  return key
}
// An article edited in place is searched by its new words.
export function forgetSearchKey(p) {
  searchKeys.delete(p)
}

// Whether an article's SKU, names or barcodes hold the (lower-case) text.
export function productMatches(p, text) {
  return searchKey(p).includes(text)
}

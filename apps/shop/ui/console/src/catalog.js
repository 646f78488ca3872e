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
export function postProduct(product, pin, photoData = '') {
  return call('POST', '/api/admin/product', { json: { product, photoData, pin } })
}

// The same behind the PIN dialog; null when the dialog was closed.
export function saveProduct(product) {
  const name = product.names?.ru || product.sku
  return confirmWithPin(`Сохранить товар «${name}»`, (pin) => postProduct(product, pin))
}

// Whether an article's SKU, names or barcodes hold the (lower-case) text.
export function productMatches(p, text) {
  return [p.sku, ...Object.values(p.names || {}), ...(p.barcodes || [])].join('\n').toLowerCase().includes(text)
}

// The catalogue as the editor and the carrier bags use it: saved whole,
// searched by SKU, name or barcode.
import { call } from './api.js'
import { confirmWithPin } from './pin.js'

// Resolves with the server's reply, or null when the dialog was closed.
export function saveCatalog(title, loaded, products) {
  const catalog = { products, embeddedBarcodes: loaded?.embeddedBarcodes || null }
  return confirmWithPin(title, (pin) => call('PUT', '/api/admin/catalog', { json: { catalog, pin } }))
}

// Whether an article's SKU, names or barcodes hold the (lower-case) text.
export function productMatches(p, text) {
  return [p.sku, ...Object.values(p.names || {}), ...(p.barcodes || [])].join('\n').toLowerCase().includes(text)
}

// Saving the whole catalogue, as the editor and the carrier bags do.
import { call } from './api.js'
import { confirmWithPin } from './pin.js'

// Resolves with the server's reply, or null when the dialog was closed.
export function saveCatalog(title, loaded, products) {
  const catalog = { products, embeddedBarcodes: loaded?.embeddedBarcodes || null }
  return confirmWithPin(title, (pin) => call('PUT', '/api/admin/catalog', { json: { catalog, pin } }))
}

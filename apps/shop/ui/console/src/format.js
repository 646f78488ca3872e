// Russian numbers, money and counts. Money and counts are the shared
// helpers the lanes' screens load as /ui.js.
export { count, tenge, word } from '../shared/ui.js'

// An instant (RFC 3339) as a date and time in the given zone.
export function when(text, timeZone) {
  const t = new Date(text)
  if (!text || Number.isNaN(t.getTime())) return text || ''
  try {
    return t.toLocaleString('ru-RU', { timeZone: timeZone || undefined, dateStyle: 'short', timeStyle: 'short' })
  } catch {
    return t.toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' }) // an unknown zone name
  }
}

// A quantity text ("1.25") with a decimal comma.
export function qty(text) {
  return String(text ?? '').replace('.', ',')
}


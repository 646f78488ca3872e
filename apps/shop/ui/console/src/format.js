// Russian numbers, money and counts.

const groups = new Intl.NumberFormat('ru-RU', { useGrouping: true })
const rules = new Intl.PluralRules('ru-RU')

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

// A thin space that does not let a number break across lines.
const THIN = '\u202f'

// An amount text of the server ("-1234.50") as "−1 234,50 ₸".
export function tenge(text) {
  if (text === undefined || text === null || text === '') return '—'
  const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(String(text))
  if (!m) return String(text)
  const whole = groups.format(BigInt(m[2])).replace(/[\s\u00a0\u202f]/g, THIN)
  const frac = (m[3] || '').padEnd(2, '0')
  return `${m[1] ? '−' : ''}${whole},${frac}${THIN}₸`
}

// A quantity text ("1.25") with a decimal comma.
export function qty(text) {
  return String(text ?? '').replace('.', ',')
}

// count(5, ['чек', 'чека', 'чеков']) → "5 чеков".
export function count(n, forms) {
  return `${groups.format(n).replace(/[\s\u00a0]/g, THIN)} ${word(n, forms)}`
}

export function word(n, [one, few, many]) {
  switch (rules.select(n)) {
    case 'one':
      return one
    case 'few':
      return few
    case 'many':
      return many
    default:
      return few
  }
}

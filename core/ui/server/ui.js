// Shared helpers of the screens served beside /app.css: the shop's theme as
// style variables, and money and counts in Russian. The lanes' screens load
// it as /ui.js; the console builds the same file into its own script.

const themed = new WeakMap() // root element → the variables the last theme set

// The shop's theme (token key → colour) as variables "--key" on the root
// element; the variables of the theme before go first.
export function applyTheme(theme, root = document.documentElement) {
  const style = root.style
  for (const k of themed.get(root) || []) style.removeProperty(`--${k}`)
  const set = []
  for (const [k, v] of Object.entries(theme || {})) {
    if (!/^[a-z0-9-]+$/.test(k) || typeof v !== 'string') continue
    style.setProperty(`--${k}`, v)
    set.push(k)
  }
  themed.set(root, set)
}

const groups = new Intl.NumberFormat('ru-RU', { useGrouping: true })
const rules = new Intl.PluralRules('ru-RU')
// A thin space that does not let a number break across lines.
const THIN = '\u202f'

// An amount text of the server ("-1234.50") as "−1 234,50 ₸"; "—" for none.
export function tenge(text) {
  if (text === undefined || text === null || text === '') return '—'
  const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(String(text))
  if (!m) return String(text)
  const whole = groups.format(BigInt(m[2])).replace(/[\s\u00a0\u202f]/g, THIN)
  const frac = (m[3] || '').padEnd(2, '0')
  return `${m[1] ? '−' : ''}${whole},${frac}${THIN}₸`
}

// word(5, ['чек', 'чека', 'чеков']) → "чеков".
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

// count(5, ['чек', 'чека', 'чеков']) → "5 чеков".
export function count(n, forms) {
  return `${groups.format(n).replace(/[\s\u00a0]/g, THIN)} ${word(n, forms)}`
}

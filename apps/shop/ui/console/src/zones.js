// Time zones to choose from: Kazakhstan's first, by their Russian names,
// then every other zone the browser knows.
export const KAZAKHSTAN = [
  ['Asia/Almaty', 'Алматы, Астана'],
  ['Asia/Qostanay', 'Костанай'],
  ['Asia/Qyzylorda', 'Кызылорда'],
  ['Asia/Aqtobe', 'Актобе'],
  ['Asia/Aqtau', 'Актау'],
  ['Asia/Atyrau', 'Атырау'],
  ['Asia/Oral', 'Уральск'],
]

// [zone, label] pairs; a stored zone the list lacks is kept at the top, so
// that the field shows what is saved.
export function zoneChoices(current) {
  const own = new Set(KAZAKHSTAN.map(([z]) => z))
  let others = []
  try {
    others = Intl.supportedValuesOf('timeZone').filter((z) => !own.has(z))
  } catch {
    others = ['UTC', 'Asia/Tashkent', 'Asia/Bishkek', 'Europe/Moscow']
  }
  const list = [...KAZAKHSTAN, ...others.map((z) => [z, z])]
  if (current && !list.some(([z]) => z === current)) list.unshift([current, `${current} — неизвестный пояс, выберите другой`])
  return list
}

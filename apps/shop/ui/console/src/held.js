// Articles a price list takes off sale until someone looks at them: the
// words the loads and the Сегодня notice share.
import { count, word } from './format.js'

const PRODUCTS = ['товар', 'товара', 'товаров']

// How many articles on sale a load's reply held back.
export function withheldTotal(reply) {
  return (reply?.withheld || []).reduce((n, h) => n + (h.articles || 0), 0)
}

// "100 товаров, которые сейчас продаются, уйдут на проверку: группа
// «Кондитерские изделия» ещё не сопоставлена" (before the load; after it,
// "ушли").
export function heldWords(h, before = true) {
  const n = h.articles || 0
  const who = before
    ? word(n, ['который сейчас продаётся', 'которые сейчас продаются', 'которые сейчас продаются'])
    : word(n, ['который продавался', 'которые продавались', 'которые продавались'])
  const go = before ? word(n, ['уйдёт', 'уйдут', 'уйдут']) : word(n, ['ушёл', 'ушли', 'ушли'])
  const why = h.group ? `группа «${h.group}» ещё не сопоставлена с категориями` : 'у них нет цены'
  return `${count(n, PRODUCTS)}, ${who}, ${go} на проверку: ${why}.`
}

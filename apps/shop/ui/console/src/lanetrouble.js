// Why a lane will not do what it is asked soon: the words the refund
// dialog and the stuck refunds on Сегодня share.
import { session } from './session.js'

// The lane as the floor last saw it, or undefined.
const laneOnFloor = (laneId) => (session.floor?.lanes || []).find((l) => l.laneId === laneId)

// "С кассой lane-04 нет связи: возврат подождёт, …"; empty when it sells.
export function laneTrouble(laneId, what = 'возврат') {
  const l = laneOnFloor(laneId)
  if (!l) return `Касса ${laneId} ещё не выходила на связь: ${what} подождёт, пока она появится.`
  if (l.stale) return `С кассой ${laneId} нет связи: ${what} подождёт, пока она снова выйдет на связь.`
  if (!l.online) return `Касса ${laneId} сейчас не продаёт (${l.health || 'причина неизвестна'}): ${what} подождёт, пока её не починят.`
  return ''
}

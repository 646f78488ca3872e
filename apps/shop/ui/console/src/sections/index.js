// The console's sections in rail order; the fragment "#/<id>" shows one.
import Feed from './Feed.vue'
import Lanes from './Lanes.vue'
import Products from './Products.vue'
import Receipts from './Receipts.vue'
import Rules from './Rules.vue'
import Staff from './Staff.vue'
import Store from './Store.vue'
import Today from './Today.vue'

export const sections = [
  { id: 'today', title: 'Сегодня', component: Today },
  { id: 'receipts', title: 'Чеки', component: Receipts },
  { id: 'lanes', title: 'Кассы', component: Lanes },
  { id: 'products', title: 'Товары', component: Products },
  { id: 'rules', title: 'Правила', component: Rules },
  { id: 'staff', title: 'Сотрудники', component: Staff },
  { id: 'feed', title: 'Выгрузка из 1С', component: Feed },
  { id: 'store', title: 'Магазин', component: Store },
]

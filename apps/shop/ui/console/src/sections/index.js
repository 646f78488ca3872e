// The console's sections in rail order; the fragment "#/<id>" shows one.
import Today from './Today.vue'

export const sections = [{ id: 'today', title: 'Сегодня', component: Today }]

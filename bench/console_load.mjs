// How soon the console is usable on loopback: from navigation to the sign-in
// form (a fresh browser context, nothing cached) and to the first section of
// a signed-in manager with the floor shown, by the page's own clock (from its
// navigation start; a new context's renderer start-up is not the page's).
// Run by bench/console_load.sh.
import { pathToFileURL } from 'node:url'

const harness = await import(pathToFileURL(process.argv[2]).href)
const runs = 10
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const server = new harness.Server()
await server.start()
server.manager = await server.setUp()
const browser = await harness.openBrowser()
try {
  const cold = []
  const signedIn = []
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    // The page's clock at the first frame that shows the element.
    const shown = async (selector) =>
      (await page.waitForFunction((sel) => document.querySelector(sel) && Math.round(performance.now()), selector, { polling: 'raf' })).jsonValue()
    await page.goto(server.url)
    cold.push(await shown('input[name=uid]'))
    await harness.signIn(page, server.manager.uid, server.manager.pin)
    await page.getByRole('heading', { name: 'Сегодня' }).waitFor()
    await page.reload()
    signedIn.push(await shown('[data-test=takings]'))
    await context.close()
  }
  console.log(`sign-in form, fresh context: median ${median(cold)} ms, best ${Math.min(...cold)} ms, worst ${Math.max(...cold)} ms`)
  console.log(`signed-in page with the floor: median ${median(signedIn)} ms, best ${Math.min(...signedIn)} ms, worst ${Math.max(...signedIn)} ms`)
  console.log(`target: usable within 1000 ms; ${Math.max(...cold, ...signedIn) <= 1000 ? 'met' : 'NOT met'} on every run`)
} finally {
  await browser.close()
  await server.remove()
}

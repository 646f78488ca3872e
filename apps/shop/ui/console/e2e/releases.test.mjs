// Releases in the Кассы section: a stand-in publisher on loopback signs its
// manifests with its own Ed25519 key, which the server is given through
// "updateKey"; a manager checks for news, allows the lanes a release and
// updates the server itself.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, readFileSync } from 'node:fs'
import { createHash, generateKeyPairSync, sign, verify } from 'node:crypto'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { confirmPin, openBrowser, openSignedIn, screenshots, Server, signIn } from './harness.mjs'

// The next major version of the server: the same program with another
// build record, so that a restart into it shows on the card.
const NEXT = process.env.RILO_SERVER_NEXT_BIN

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

// The publisher's site: a signed manifest at /releases/manifest.json and
// the builds it names beside it, under relative addresses.
function publisher() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const files = new Map()
  let doc = '{}'
  let gate = Promise.resolve()
  const http = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://publisher').pathname
    if (path !== '/releases/manifest.json') await gate
    const body = path === '/releases/manifest.json' ? Buffer.from(doc) : files.get(path)
    if (!body) {
      res.writeHead(404)
      return res.end()
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length })
    res.end(body)
  })
  const site = {
    key: publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64'),
    publicKey,
    // Publishes a release of lane and server builds ({os, arch, name,
    // bytes}; a build with "sha256" states that sum instead of its own),
    // signed with signer.
    publish(version, { lanes, servers = [], signer = privateKey }) {
      const artifact = ({ os, arch, name, bytes, sha256: stated }) => {
        const url = `${version}/${os}-${arch}-${name}`
        files.set(`/releases/${url}`, Buffer.from(bytes))
        return { os, arch, name, url, size: Buffer.byteLength(bytes), sha256: stated ?? sha256(bytes) }
      }
      const manifest = { version, released: '2026-12-17', notes: `Выпуск ${version}`, files: lanes.map(artifact), server: servers.map(artifact) }
      const payload = Buffer.from(JSON.stringify(manifest))
      doc = JSON.stringify({ payload: payload.toString('base64'), signature: sign(null, payload, signer).toString('base64') })
    },
    // Holds every build back until the returned function is called.
    holdBuilds() {
      let open
      gate = new Promise((resolve) => (open = resolve))
      return open
    },
    close: () => http.close(),
  }
  return new Promise((resolve) =>
    http.listen(0, '127.0.0.1', () => resolve({ ...site, url: `http://127.0.0.1:${http.address().port}/releases/manifest.json` })),
  )
}

const LANE = { os: 'windows', arch: 'amd64', name: 'lane.exe', bytes: 'сборка кассы' }

// A server whose mirror watches the stand-in publisher, set up; with copy
// it runs a copy of the built program that an update may replace.
async function releaseServer(site, { copy = false } = {}) {
  const server = new Server()
  if (copy) server.runCopy()
  await server.configure({ updateUrl: site.url, updateKey: site.key })
  await server.start()
  server.manager = await server.setUp()
  return server
}

// The "Обновления" card of the Кассы section.
async function releasesCard(page, server) {
  await page.goto(`${server.url}/#/lanes`)
  const card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Обновления', exact: true }) })
  await card.waitFor()
  return card
}

let browser
before(async () => (browser = await openBrowser()))
after(async () => browser?.close())

describe('releases for the lanes', () => {
  let site, server, page, card
  before(async () => {
    site = await publisher()
    server = await releaseServer(site)
    page = await openSignedIn(browser, server)
    card = await releasesCard(page, server)
  })
  after(async () => {
    await page?.context().close()
    await server?.remove()
    site?.close()
  })

  test('a publisher that fails its checks shows the server’s error and offers nothing to approve', async () => {
    const stranger = generateKeyPairSync('ed25519').privateKey
    // Staff read Russian and what to do; the publisher's English stays in the log.
    const cases = [
      ['unsigned', { lanes: [LANE], signer: stranger }, null,
        'Издатель прислал обновление без своей подписи — оно не принято. Кассы и сервер работают на прежней версии; сообщите в поддержку.'],
      ['checksum', { lanes: [{ ...LANE, sha256: '0'.repeat(64) }] },
        'Обновление не удалось скачать — сервер попробует ещё раз сам; подробности в журнале сервера.', null],
    ]
    for (const [name, release, warning, refusal] of cases) {
      site.publish('2.9.0', release)
      await card.getByRole('button', { name: 'Проверить обновления' }).click()
      if (refusal) await card.getByRole('alert').getByText(refusal, { exact: true }).waitFor()
      if (warning) await card.locator('[data-test=release-trouble]', { hasText: warning }).waitFor()
      assert.equal(await card.getByRole('alert').count(), refusal ? 1 : 0, name)
      // One failure is said once, and never in English.
      assert.equal(await card.locator('.note').filter({ hasText: /[a-z]{4,}/ }).count(), 0, `${name}: no English`)
      assert.equal(await card.locator('[data-test=release-trouble]').count(), warning ? 1 : 0, `${name}: said once`)
      assert.equal(await card.getByText('она скачивается').count(), 0, `${name}: no download is said to go on`)
      assert.equal(await card.getByText('Для касс ничего не скачано.').count(), 1, name)
      assert.equal(await card.getByRole('button', { name: 'Разрешить кассам' }).count(), 0, name)
      assert.equal((await server.lane('GET', '/api/v1/update')).version, undefined, name)
      await screenshots(page, `releases-${name}`)
    }
    assert.deepEqual(page.errors, [])
  })

  test('a newer release is found, allowed to the lanes with the PIN and offered to a lane', async () => {
    site.publish('2.9.0', { lanes: [LANE] })
    const letGo = site.holdBuilds()
    await card.getByRole('button', { name: 'Проверить обновления' }).click()
    await card.getByText('Найдена версия 2.9.0, она скачивается.').waitFor()
    letGo()
    await card.getByText('ждёт разрешения').waitFor()
    assert.match(await card.innerText(), /Для касс скачана версия 2\.9\.0/)
    assert.equal(await card.locator('.note.warn').count(), 0, 'the earlier error is gone')
    assert.equal(await card.getByText('она скачивается').count(), 0, 'the download is over')
    const waiting = await server.lane('GET', '/api/v1/update')
    assert.equal(waiting.version, '2.9.0')
    assert.equal(waiting.approved, false, 'nothing reaches a till before a manager allows it')

    await card.getByRole('button', { name: 'Разрешить кассам' }).click()
    await confirmPin(page, server.manager.pin)
    await card.getByText('Кассы получат версию 2.9.0.').waitFor()
    await card.getByText(/разрешена Алия/).waitFor()
    assert.equal(await card.getByRole('button', { name: 'Разрешить кассам' }).count(), 0)
    await screenshots(page, 'releases')

    // The lane gets the document as the publisher signed it, and its build.
    const offer = await server.lane('GET', '/api/v1/update')
    assert.equal(offer.approved, true)
    const payload = Buffer.from(offer.manifest.payload, 'base64')
    assert.ok(verify(null, payload, site.publicKey, Buffer.from(offer.manifest.signature, 'base64')), 'the lane can check the signature')
    assert.equal(JSON.parse(payload).version, '2.9.0')
    const build = await fetch(`${server.url}/api/v1/update/file?os=windows&arch=amd64`, {
      headers: { Authorization: `Bearer ${server.setting('laneToken')}`, 'X-Lane': 'lane-01' },
    })
    assert.equal(build.status, 200)
    assert.equal(await build.text(), LANE.bytes)
    assert.deepEqual(page.errors, [])
  })
})

describe('the server’s own update', { skip: !NEXT && 'RILO_SERVER_NEXT_BIN names the next version of the built server' }, () => {
  let site, server, page, was, next, launcher
  before(async () => {
    site = await publisher()
    server = await releaseServer(site, { copy: true })
    const staff = await server.staff(server.manager.uid, server.manager.pin)
    const running = (await staff('GET', '/api/floor')).server
    was = running.version
    const [os, arch] = running.os.split('/')
    // A sanitizer build is larger than a download may be, so the server
    // build the publisher ships is a launcher of the next version, copied
    // here so that nothing in the build tree is ever replaced.
    const program = join(server.dir, 'bin', 'rilo-server-next')
    copyFileSync(NEXT, program)
    next = execFileSync(program, ['-version'], { encoding: 'utf8' }).split(' ')[0].trim()
    launcher = `#!/bin/sh\nexec '${program}' "$@"\n`
    site.publish(next, { lanes: [LANE], servers: [{ os, arch, name: 'rilo-server', bytes: launcher }] })
    page = await openSignedIn(browser, server)
  })
  after(async () => {
    await page?.context().close()
    await server?.remove()
    site?.close()
  })

  test('"Обновить сервер" installs the held build with the PIN, the server restarts into it and the page comes back', async () => {
    const card = await releasesCard(page, server)
    assert.notEqual(was, next)
    await card.getByRole('button', { name: 'Проверить обновления' }).click()
    await card.getByText(`скачана ${next}`).waitFor()
    const pid = server.proc.pid

    await card.getByRole('button', { name: 'Обновить сервер' }).click()
    await page.getByRole('dialog').getByText('Сервер перезапустится; страница вернётся сама.').waitFor()
    await confirmPin(page, server.manager.pin)
    await card.getByText(`Сервер обновляется с ${was} до ${next}.`).waitFor()
    await screenshots(page, 'releases-server-update')

    // Sessions live in memory only: the page comes back by itself to the
    // sign-in card of the new version.
    await page.getByLabel('Код сотрудника').waitFor({ timeout: 60_000 })
    await signIn(page, server.manager.uid, server.manager.pin)
    const back = await releasesCard(page, server)
    await back.getByText(`Сервер: версия ${next}`).waitFor()
    assert.equal(await back.getByRole('button', { name: 'Обновить сервер' }).count(), 0, 'the held build is the running one')
    await screenshots(page, 'releases-server-updated')

    // The same process, now the new program; the old one stays as ".old".
    assert.equal(server.proc.pid, pid)
    assert.equal(server.proc.exitCode, null)
    assert.equal(readFileSync(server.program, 'utf8'), launcher)
    assert.ok(existsSync(`${server.program}.old`))
    assert.match(server.log, /msg="starting the new version"/)
    assert.deepEqual(page.errors, [])
  })
})

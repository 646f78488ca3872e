// Builds the console into the tree the server embeds: index.html,
// vue-assets/ (the application under fixed names), and the font faces
// (fonts.css and fonts/) taken from the @fontsource packages.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const require = createRequire(import.meta.url)
const subsets = ['cyrillic-ext', 'cyrillic', 'latin']

// Each face: the package's style sheet, the file name pattern of one subset,
// and the weights the file is offered at (a variable font serves all three).
const faces = [
  { family: 'Golos Text', pkg: '@fontsource-variable/golos-text', file: (s) => `golos-text-${s}-wght-normal.woff2`, weights: [400, 500, 700] },
  { family: 'Unbounded', pkg: '@fontsource/unbounded', file: (s) => `unbounded-${s}-700-normal.woff2`, weights: [700] },
]

function fontFaces() {
  return {
    name: 'rilo-fonts',
    generateBundle() {
      let css = ''
      for (const face of faces) {
        const dir = dirname(require.resolve(`${face.pkg}/package.json`))
        // The package's unicode-range of each subset, so that the browser
        // fetches only the subsets a page uses.
        const ranges = JSON.parse(readFileSync(join(dir, 'unicode.json'), 'utf8'))
        for (const s of subsets) {
          const file = face.file(s)
          if (!ranges[s]) throw new Error(`fonts: ${face.pkg} has no ${s} subset`)
          this.emitFile({ type: 'asset', fileName: `fonts/${file}`, source: readFileSync(join(dir, 'files', file)) })
          for (const w of face.weights) {
            css += `@font-face{font-family:'${face.family}';font-style:normal;font-display:swap;font-weight:${w};` +
              `src:url(/fonts/${file}) format('woff2');unicode-range:${ranges[s]}}\n`
          }
        }
      }
      this.emitFile({ type: 'asset', fileName: 'fonts.css', source: css })
    },
  }
}

// The second copy of the page, under vue-assets/, with its own title.
function secondPage() {
  return {
    name: 'rilo-second-page',
    enforce: 'post',
    generateBundle(_, bundle) {
      const page = bundle['index.html']
      if (!page) return
      const html = String(page.source).replace(/<title>[^<]*<\/title>/, '<title>Магазин — новый интерфейс</title>')
      this.emitFile({ type: 'asset', fileName: 'vue-assets/index.html', source: html })
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), fontFaces(), secondPage()],
  build: {
    assetsDir: 'vue-assets',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: 'vue-assets/shop.js',
        chunkFileNames: 'vue-assets/[name].js',
        assetFileNames: (info) => (info.names?.[0]?.endsWith('.css') ? 'vue-assets/shop.css' : 'vue-assets/[name][extname]'),
      },
    },
  },
})

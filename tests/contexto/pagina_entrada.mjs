// Página de entrada no Chromium headless com relógio falso: CSP, sonda do webmail,
// tela offline, nova tentativa em 8 s, limite de 9 s, "online" em 400 ms e a guarda `indo`.
// Uso: node pagina_entrada.mjs <qv_despejar_ativos>
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import path from "node:path";

const require = createRequire(path.resolve(process.env.NODE_PATH || ".", "x.js"));
const { chromium } = require("playwright-core");

const despejar = process.argv[2];
const caminhos = ["/", "/entrada.js", "/entrada.css", "/icone.svg", "/fontes/golos-text-latin.woff2"];
const ativos = JSON.parse(execFileSync(despejar, caminhos, { encoding: "utf8" }));
const js = Buffer.from(ativos["/entrada.js"].base64, "base64").toString("utf8");
const WEBMAIL = js.match(/var padrao = "([^"]+)"/)[1];
const LOCAL = "https://app.local.test/";

const navegador = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});

// Abre a página local servida como o shell a serve (com a CSP) e com o webmail sob controle.
async function abrir({ sonda, html, qvMail, api } = {}) {
  const ctx = await navegador.newContext();
  const page = await ctx.newPage();
  // Relógio parado: só corre com runFor.
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
  const pedidos = [];
  const pendentes = [];
  await page.route(LOCAL + "**", async (rota) => {
    const u = new URL(rota.request().url());
    const a = ativos[u.pathname] || ativos["/"];
    let corpo = Buffer.from(a.base64, "base64");
    if (html && a.chave === "/index.html") corpo = Buffer.from(html(corpo.toString("utf8")));
    const headers = { "content-type": a.mime };
    if (a.csp) headers["content-security-policy"] = a.csp;
    await rota.fulfill({ status: 200, headers, body: corpo });
  });
  await page.route("**/*", async (rota) => {
    const url = rota.request().url();
    if (url.startsWith(LOCAL)) return rota.fallback();
    if (url.includes("manifest.webmanifest")) {
      pedidos.push(url);
      const s = sonda ? sonda(pedidos.length) : "404";
      if (s === "falha") return rota.abort("internetdisconnected");
      if (s === "pendura") return void pendentes.push(rota);
      return rota.fulfill({ status: Number(s), body: "" });
    }
    if (url.startsWith(WEBMAIL) || (qvMail && url.startsWith(qvMail))) {
      return rota.fulfill({ status: 200, contentType: "text/html", body: "<title>webmail</title>" });
    }
    pedidos.push("outro:" + url);
    return rota.fulfill({ status: 200, body: "x" });
  });
  if (qvMail) await page.addInitScript((u) => { window.__QV_MAIL__ = u; }, qvMail);
  if (api) {
    // API da página como o shell a injeta: só registra as chamadas da janela.
    await page.addInitScript(() => {
      window.__chamadas = [];
      window.quorvel = { janela: {
        arrastar: () => window.__chamadas.push("arrastar"),
        alternarMaximizar: () => window.__chamadas.push("alternarMaximizar"),
      } };
    });
  }
  await page.goto(LOCAL, { waitUntil: "domcontentloaded" });
  return { ctx, page, pedidos, pendentes };
}

const estado = (page) =>
  page.evaluate(() => ({
    offline: !document.getElementById("offline").hidden,
    abrindo: !document.getElementById("abrindo").hidden,
    bt: document.getElementById("tentar").textContent,
    desligado: document.getElementById("tentar").disabled,
    semRede: document.body.classList.contains("sem-rede"),
  }));

async function esperarPedidos(p, n) {
  for (let i = 0; i < 100 && p.pedidos.length < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(p.pedidos.length, n);
}

async function esperarOffline(page) {
  await page.waitForFunction(() => !document.getElementById("offline").hidden);
}

const testes = {
  async "sonda respondida (404 e 500) navega para o webmail sem deixar a entrada no histórico"() {
    for (const status of ["404", "500"]) {
      const p = await abrir({ sonda: () => status });
      await p.page.waitForURL(WEBMAIL);
      assert.equal(await p.page.title(), "webmail");
      // A entrada saiu do histórico: voltar não reabre a página local.
      await p.page.goBack().catch(() => {});
      assert.ok(!p.page.url().startsWith(LOCAL), p.page.url());
      assert.match(p.pedidos[0], new RegExp("^" + WEBMAIL.replace(/\./g, "\\.") + "manifest\\.webmanifest\\?_=\\d+$"));
      await p.ctx.close();
    }
  },

  async "__QV_MAIL__ definido é o alvo da sonda e da navegação"() {
    const alvo = WEBMAIL + "caixa/";
    const p = await abrir({ qvMail: alvo });
    await p.page.waitForURL(alvo);
    assert.ok(p.pedidos[0].startsWith(alvo + "manifest.webmanifest?_="));
    await p.ctx.close();
  },

  async "CSP: script em linha não roda, o entrada.js roda e só o webmail é alcançável"() {
    const p = await abrir({
      sonda: () => "pendura",
      html: (h) => h.replace("</main>", "</main><script>window.__emLinha = 1</script><div id=\"est\" style=\"width:7px\"></div>"),
    });
    await esperarPedidos(p, 1);
    const r = await p.page.evaluate(async () => {
      let outro = "ok";
      try {
        await fetch("https://outro.exemplo.com/x", { mode: "no-cors" });
      } catch (e) {
        outro = "recusado";
      }
      return {
        emLinha: window.__emLinha,
        bt: document.getElementById("tentar").textContent,
        largura: getComputedStyle(document.getElementById("est")).width,
        outro,
      };
    });
    assert.equal(r.emLinha, undefined);
    assert.equal(r.bt, "Conectando\u2026");
    assert.equal(r.largura, "7px");
    assert.equal(r.outro, "recusado");
    assert.ok(!p.pedidos.some((u) => u.startsWith("outro:")));
    await p.ctx.close();
  },

  async "falha mostra a tela offline e tenta de novo 8 s depois"() {
    const p = await abrir({ sonda: (n) => (n < 3 ? "falha" : "404") });
    await esperarOffline(p.page);
    assert.deepEqual(await estado(p.page), {
      offline: true, abrindo: false, bt: "Tentar agora", desligado: false, semRede: true,
    });
    await p.page.clock.runFor(7999);
    assert.equal(p.pedidos.length, 1);
    await p.page.clock.runFor(1);
    await esperarPedidos(p, 2);
    await esperarOffline(p.page);
    await p.page.clock.runFor(8000);
    await p.page.waitForURL(WEBMAIL);
    assert.equal(p.pedidos.length, 3);
    assert.notEqual(p.pedidos[0], p.pedidos[1]);
    await p.ctx.close();
  },

  async "sonda pendurada aborta em 9 s"() {
    const p = await abrir({ sonda: () => "pendura" });
    await esperarPedidos(p, 1);
    await p.page.clock.runFor(8999);
    assert.equal((await estado(p.page)).offline, false);
    await p.page.clock.runFor(1);
    await esperarOffline(p.page);
    assert.equal((await estado(p.page)).bt, "Tentar agora");
    await p.ctx.close();
  },

  async "clique tenta na hora e cancela a tentativa marcada; a guarda ignora cliques e online"() {
    const p = await abrir({ sonda: (n) => (n === 1 ? "falha" : "pendura") });
    await esperarOffline(p.page);
    await p.page.clock.runFor(3000);
    await p.page.click("#tentar");
    await esperarPedidos(p, 2);
    const s = await estado(p.page);
    assert.equal(s.bt, "Conectando\u2026");
    assert.equal(s.desligado, true);
    assert.equal(s.offline, true);
    // Durante a sonda: cliques (forçados) e vários "online" não abrem outra.
    await p.page.evaluate(() => {
      document.getElementById("tentar").disabled = false;
      document.getElementById("tentar").click();
      for (let i = 0; i < 3; i++) window.dispatchEvent(new Event("online"));
    });
    await p.page.clock.runFor(5000); // passa os 400 ms e o que seria a tentativa marcada (8 s)
    assert.equal(p.pedidos.length, 2);
    await p.ctx.close();
  },

  async "clique cancela a tentativa que estava marcada"() {
    const p = await abrir({ sonda: (n) => (n < 3 ? "falha" : "404") });
    await esperarOffline(p.page);
    await p.page.clock.runFor(3000);
    await p.page.click("#tentar");
    await esperarPedidos(p, 2);
    // A tela offline já estava à vista: espera a falha da segunda sonda ser tratada (o botão
    // volta), senão o relógio anda antes de a nova tentativa ser marcada.
    await p.page.waitForFunction(() => !document.getElementById("tentar").disabled);
    await esperarOffline(p.page);
    await p.page.clock.runFor(5500); // 8,5 s depois da primeira falha: a marcada antiga não roda
    assert.equal(p.pedidos.length, 2);
    await p.page.clock.runFor(2500); // 8 s depois do clique
    await p.page.waitForURL(WEBMAIL);
    assert.equal(p.pedidos.length, 3);
    await p.ctx.close();
  },

  async "faixa de arrasto: pressionar arrasta, duplo clique maximiza"() {
    const p = await abrir({ sonda: () => "pendura", api: true });
    await p.page.mouse.move(300, 10);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.mouse.dblclick(300, 10);
    const chamadas = await p.page.evaluate(() => window.__chamadas);
    assert.deepEqual(chamadas, ["arrastar", "arrastar", "alternarMaximizar"]);
    await p.ctx.close();
  },

  async "movimento reduzido: nada anima"() {
    const p = await abrir({ sonda: () => "pendura" });
    await p.page.emulateMedia({ reducedMotion: "reduce" });
    const nomes = await p.page.evaluate(() =>
      [".luz i", ".barra i", ".icone", ".marca", ".estado"].map(
        (s) => getComputedStyle(document.querySelector(s)).animationName));
    assert.deepEqual(nomes, ["none", "none", "none", "none", "none"]);
    await p.ctx.close();
  },

  async "janela escondida: as luzes param; sem filtro a redesfocar a cada quadro"() {
    const p = await abrir({ sonda: () => "falha" });
    await esperarOffline(p.page);
    const luzes = (vis) =>
      p.page.evaluate((v) => {
        Object.defineProperty(document, "visibilityState", { value: v, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
        return [...document.querySelectorAll(".luz i, .barra i")].map((e) => getComputedStyle(e).animationPlayState);
      }, vis);
    assert.deepEqual(await luzes("hidden"), ["paused", "paused", "paused"]);
    assert.deepEqual(await luzes("visible"), ["running", "running", "running"]);
    const estilo = await p.page.evaluate(() => {
      const c = getComputedStyle(document.querySelector(".luz i"));
      return { filtro: c.filter, nome: c.animationName };
    });
    assert.deepEqual(estilo, { filtro: "none", nome: "passeia" });
    await p.ctx.close();
  },

  async "online com a tela offline tenta 400 ms depois"() {
    const p = await abrir({ sonda: (n) => (n === 1 ? "falha" : "404") });
    await esperarOffline(p.page);
    await p.page.evaluate(() => window.dispatchEvent(new Event("online")));
    await p.page.clock.runFor(399);
    assert.equal(p.pedidos.length, 1);
    await p.page.clock.runFor(1);
    await p.page.waitForURL(WEBMAIL);
    assert.equal(p.pedidos.length, 2);
    await p.ctx.close();
  },

  async "rodapé some na tela offline e a fonte embutida carrega"() {
    const p = await abrir({ sonda: () => "falha" });
    await esperarOffline(p.page);
    // A transição do rodapé anda no tempo real da composição.
    await p.page.waitForFunction(() => getComputedStyle(document.querySelector(".rodape")).opacity === "0");
    const r = await p.page.evaluate(async () => {
      await document.fonts.load("500 14px 'Golos Text'");
      return {
        rodape: getComputedStyle(document.querySelector(".rodape")).opacity,
        fonte: document.fonts.check("500 14px 'Golos Text'"),
        icone: document.querySelector(".icone").naturalWidth,
      };
    });
    assert.equal(r.rodape, "0");
    assert.equal(r.fonte, true);
    assert.ok(r.icone > 0);
    await p.ctx.close();
  },
};

let falhas = 0;
for (const [nome, f] of Object.entries(testes)) {
  try {
    await f();
    console.log("ok   " + nome);
  } catch (e) {
    falhas++;
    console.log("FALHA " + nome + "\n" + (e && e.stack ? e.stack : e));
  }
}
await navegador.close();
process.exit(falhas ? 1 : 0);

(function () {
  "use strict";
  var padrao = "@QV_MAIL_URL@";
  var alvo = typeof window.__QV_MAIL__ === "string" && window.__QV_MAIL__ ? window.__QV_MAIL__ : padrao;
  if (alvo.charAt(alvo.length - 1) !== "/") alvo += "/";

  var bt = document.getElementById("tentar");
  var abrindo = document.getElementById("abrindo");
  var offline = document.getElementById("offline");
  var espera = null;
  var indo = false;

  function sem() {
    indo = false;
    abrindo.hidden = true;
    offline.hidden = false;
    document.body.classList.add("sem-rede");
    bt.disabled = false;
    bt.textContent = "Tentar agora";
    clearTimeout(espera);
    espera = setTimeout(tentar, 8000);
  }

  function tentar() {
    if (indo) return;
    indo = true;
    clearTimeout(espera);
    bt.disabled = true;
    bt.textContent = "Conectando\u2026";
    var ctl = typeof AbortController === "function" ? new AbortController() : null;
    var limite = setTimeout(function () { if (ctl) ctl.abort(); }, 9000);
    fetch(alvo + "manifest.webmanifest?_=" + Date.now(), {
      mode: "no-cors",
      cache: "no-store",
      signal: ctl ? ctl.signal : undefined
    }).then(function () {
      clearTimeout(limite);
      document.body.classList.remove("sem-rede");
      location.replace(alvo);
    }, function () {
      clearTimeout(limite);
      sem();
    });
  }

  // Luzes: a animação da folha fica parada e este relógio a avança em passos de 500 ms, o
  // que a página mostra; uma animação sem fim faria o compositor rodar a cada quadro da tela.
  var passo = 500;
  var andado = 0;
  var relogio = null;
  var menos = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  function andar() {
    andado += passo;
    document.querySelectorAll(".luz i").forEach(function (el) {
      el.getAnimations().forEach(function (a) { a.currentTime = andado; });
    });
  }

  // Janela escondida (ou minimizada) ou movimento reduzido: nada anda até ela voltar.
  function visibilidade() {
    var escondida = document.visibilityState === "hidden";
    document.body.classList.toggle("parado", escondida);
    var mover = !escondida && !(menos && menos.matches);
    if (mover && !relogio) relogio = setInterval(andar, passo);
    if (!mover && relogio) {
      clearInterval(relogio);
      relogio = null;
    }
  }
  document.addEventListener("visibilitychange", visibilidade);
  if (menos && menos.addEventListener) menos.addEventListener("change", visibilidade);
  visibilidade();

  bt.addEventListener("click", tentar);
  window.addEventListener("online", function () { setTimeout(tentar, 400); });

  // Faixa de arrasto: pressionar arrasta a janela, duplo clique maximiza.
  var faixa = document.querySelector("[data-qv-arrastar]");
  var api = window.quorvel && window.quorvel.janela;
  if (faixa && api) {
    faixa.addEventListener("mousedown", function (ev) {
      if (ev.button === 0 && ev.detail === 1) api.arrastar();
    });
    faixa.addEventListener("dblclick", function () { api.alternarMaximizar(); });
  }

  tentar();
})();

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

  // Janela escondida (ou minimizada): as animações param até ela voltar.
  function visibilidade() { document.body.classList.toggle("parado", document.visibilityState === "hidden"); }
  document.addEventListener("visibilitychange", visibilidade);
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

// A saída sanitizada, aberta num navegador de verdade (Chromium sem tela) servido por um
// servidor local: nenhum script roda e, com imagens retidas, nenhum pedido sai da página.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sanitizar/casos.hpp"
#include "sanitizar/sanitizar.hpp"

namespace {

// Fixed path, used both for the availability check and for exec, so the two cannot disagree about
// which browser runs.
constexpr const char* CHROMIUM = "/usr/bin/chromium";

// Servidor HTTP mínimo no loopback: registra cada caminho pedido.
class Servidor {
 public:
  // Opens the socket, learns its port and starts the thread last, when every member is already
  // initialised. When the constructor returns, connections are queued by the kernel even if the
  // loop has not run yet.
  Servidor() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int um = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only, so other machines cannot reach the server. sin_port stays zero, which lets
    // the kernel pick a free port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t n = sizeof a;
    // Reads back the port chosen by bind; the page and its inputs need it to form their URLs.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { laco(); });
  }
  // The order matters: raise the flag, wait for the loop to leave, then close. Closing earlier
  // would pull fd_ from under a thread still polling it. The wait is short when idle, since poll
  // wakes up every 100 ms.
  ~Servidor() {
    parar_ = true;
    thread_.join();
    close(fd_);
  }
  int porta() const { return porta_; }
  void definir_pagina(std::string p) {
    std::lock_guard<std::mutex> l(m_);
    pagina_ = std::move(p);
  }
  // Returns a copy taken under the lock, so a test can walk through it while the thread keeps
  // recording.
  std::vector<std::string> pedidos() {
    std::lock_guard<std::mutex> l(m_);
    return pedidos_;
  }

 private:
  // Serves one connection at a time, one request each, until parar_ is set. Requests are therefore
  // recorded in the order they are accepted.
  void laco() {
    while (!parar_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // The header may arrive in several reads, so it gathers bytes up to the blank line. A client
      // that stays silent for 2 s, closes or fails ends the wait and what came so far is used.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t k = read(c, buf, sizeof buf);
        if (k <= 0) break;
        req.append(buf, static_cast<std::size_t>(k));
      }
      // Takes the text between the first two spaces. In "GET /pagina HTTP/1.1" they are at 3 and
      // 11, so substr(4, 7) gives /pagina. Without both spaces the path is recorded as "?".
      const auto e1 = req.find(' '), e2 = req.find(' ', e1 + 1);
      const std::string caminho =
          e1 == std::string::npos || e2 == std::string::npos ? "?" : req.substr(e1 + 1, e2 - e1 - 1);
      std::string corpo, tipo = "text/plain";
      int status = 404;
      {
        // One lock covers the record and the copy of the page, and is released before the write,
        // so a slow client does not block the test thread.
        std::lock_guard<std::mutex> l(m_);
        pedidos_.push_back(caminho);
        // Any other path gets an empty 404. That is enough, because the tests look at what was
        // requested and not at what was loaded.
        if (caminho == "/pagina") corpo = pagina_, tipo = "text/html; charset=utf-8", status = 200;
      }
      const std::string resp = "HTTP/1.1 " + std::to_string(status) +
                               " X\r\nContent-Type: " + tipo +
                               "\r\nContent-Length: " + std::to_string(corpo.size()) +
                               "\r\nConnection: close\r\n\r\n" + corpo;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  std::string pagina_;
  int fd_ = -1;
  int porta_ = 0;
  // Atomic because the destructor writes it while the loop reads it without holding m_.
  std::atomic<bool> parar_{false};
  std::thread thread_;
  // Guards pagina_ and pedidos_, which the test thread and the server thread share.
  std::mutex m_;
  std::vector<std::string> pedidos_;
};

// Replaces every occurrence and resumes after the inserted text, so a replacement containing de is
// not expanded again. de must not be empty, since an empty match would be found without end.
std::string trocar(std::string s, const std::string& de, const std::string& para) {
  for (auto p = s.find(de); p != std::string::npos; p = s.find(de, p + para.size()))
    s.replace(p, de.size(), para);
  return s;
}

// Entradas que, se algo escapasse, fariam um pedido ao servidor ({O} = origem).
const char* const ATAQUES[] = {
    "<script>fetch('{O}/xss-script')</script>",
    "<img src=x onerror=\"fetch('{O}/xss-onerror')\">",
    "<img src=\"{O}/img-remota.png\">",
    "<img src=\" {O}/img-espacos.png \">",
    "<img src=\"ht&#9;tp://127.0.0.1:{P}/img-tab.png\">",
    "<img alt=\"a > b\" src=\"{O}/img-alt.png\">",
    "<p title='<img src=\"{O}/img-no-title.png\">'>t</p>",
    "<a href=\"javascript:fetch('{O}/xss-href')\">a</a>",
    "<a href=\"java&#9;script:fetch('{O}/xss-href-tab')\">a</a>",
    "<a href=\"&#1; javascript:fetch('{O}/xss-href-c0')\">a</a>",
    "<a href=\"data:text/html,<script>parent.fetch('{O}/xss-data')</script>\">a</a>",
    "<div style=\"background:url({O}/css-url.png)\">x</div>",
    "<div style=\"background:URL('{O}/css-url2.png');width:10px;height:10px\">x</div>",
    "<div style=\"background-image:image-set('{O}/css-set.png' 1x)\">x</div>",
    "<div style=\"background:u\\72l({O}/css-escape.png)\">x</div>",
    "<div style=\"@import '{O}/css-import.css'\">x</div>",
    "<style>body{background:url({O}/style-tag.png)}</style>",
    "<link rel=stylesheet href=\"{O}/link.css\">",
    "<iframe src=\"{O}/iframe\"></iframe>",
    "<object data=\"{O}/object\"></object><embed src=\"{O}/embed\">",
    "<svg><image href=\"{O}/svg-image.png\"></image><style><img src=x onerror=\"fetch('{O}/xss-svg')\"></style></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=\"fetch('{O}/xss-math')\"></style></mglyph></table></mtext></math>",
    "<xmp><img src=x onerror=\"fetch('{O}/xss-xmp')\"></xmp>",
    "<noembed><img src=x onerror=\"fetch('{O}/xss-noembed')\"></noembed>",
    "<noframes><img src=x onerror=\"fetch('{O}/xss-noframes')\"></noframes>",
    "<textarea></textarea><img src=x onerror=\"fetch('{O}/xss-textarea')\"></textarea>",
    "<noscript><p title=\"</noscript><img src=x onerror=fetch('{O}/xss-noscript')>\"></noscript>",
    "<listing>&lt;img src=x onerror=\"fetch('{O}/xss-listing')\"&gt;</listing>",
    "<meta http-equiv=\"refresh\" content=\"0;url={O}/refresh\">",
    "<base href=\"{O}/base/\"><a href=\"rel\">r</a>",
    "<form action=\"{O}/form\"><button>b</button></form>",
    "<video poster=\"{O}/poster.png\"></video><audio src=\"{O}/audio\"></audio>",
    "<table background=\"{O}/background.png\"><tr><td>x</td></tr></table>",
    "<img srcset=\"{O}/srcset.png 1x\">",
    "<body onload=\"fetch('{O}/xss-onload')\">",
    "<details open ontoggle=\"fetch('{O}/xss-toggle')\">d</details>",
    "<plaintext><script>fetch('{O}/xss-plaintext')</script>",
};

// Wraps the fragment in a page that reports on itself. The replaced alert functions come before
// the fragment, so a script inside it would already call them; the script that clicks links and
// asks for /fim comes after it.
std::string pagina(const std::string& corpo) {
  // Script nosso (não vem do e-mail): alert e afins viram pedidos; no fim, links
  // javascript: que sobrassem são clicados e /fim confirma que a página rodou.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script>"
         "window.alert=window.confirm=window.prompt=function(){fetch('/xss-alert')};"
         "</script></head><body>" +
         corpo +
         "<script>window.addEventListener('load',function(){"
         "document.querySelectorAll('a').forEach(function(a){"
         "if(a.protocol==='javascript:')a.click();});"
         "setTimeout(function(){fetch('/fim?retidas='+"
         "document.querySelectorAll('img[data-src]').length)},300);});</script></body></html>";
}

// Abre a página no Chromium sem tela até a rede e os temporizadores assentarem.
void abrir(int porta) {
  // Process id and port keep the profile apart from those of other test processes, so a browser
  // that is already open neither shares nor locks it.
  const auto perfil = std::filesystem::temp_directory_path() /
                      ("qv-chromium-" + std::to_string(getpid()) + "-" + std::to_string(porta));
  std::filesystem::create_directories(perfil);
  const std::string url = "http://127.0.0.1:" + std::to_string(porta) + "/pagina";
  const std::string perfil_arg = "--user-data-dir=" + perfil.string();
  // The strings are built before this point because the server thread is running: after fork, the
  // child of a threaded process should make only async-signal-safe calls until exec.
  const pid_t pid = fork();
  if (pid == 0) {
    const int nulo = ::open("/dev/null", O_WRONLY);
    // Discards the DOM that --dump-dom prints, and the browser's log. The DOM is not inspected;
    // the requests are the evidence.
    dup2(nulo, 1);
    dup2(nulo, 2);
    execl(CHROMIUM, CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--disable-background-networking", "--disable-extensions", "--disable-sync",
          "--virtual-time-budget=3000", perfil_arg.c_str(), "--dump-dom", url.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the parent's exit handlers and buffers, and 127
    // makes the check below fail.
    _exit(127);
  }
  int st = 0;
  // Waits for the browser to finish, so the requests are complete when the caller reads them and
  // the profile is no longer in use when it is removed.
  waitpid(pid, &st, 0);
  std::filesystem::remove_all(perfil);
  // A fatal assertion returns from this function only, which is why it must be void; the calling
  // test goes on.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "chromium falhou";
}

// A missing browser skips the tests on a developer's machine, but with CI set to "true" it also
// records a failure, so the suite cannot pass there without having rendered anything.
bool navegador_disponivel() {
  if (access(CHROMIUM, X_OK) == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "chromium ausente em " << CHROMIUM;
  return false;
}

// Puts all inputs in a single page, each sanitised separately and wrapped in its own div, and adds
// up in retidas the images that were held back. The server must exist beforehand, because its port
// is part of the inputs.
std::string montar(int porta, bool imagens, std::uint32_t* retidas) {
  const std::string o = "http://127.0.0.1:" + std::to_string(porta);
  std::string corpo;
  *retidas = 0;
  // Only entrada is used. saida describes the mode with images allowed, so it is not compared
  // here.
  for (const auto& c : casos_sanitizar::CASOS) {
    auto r = qv::sanitizar_html(c.entrada, imagens);
    corpo += "<div>" + r.html + "</div>\n";
    *retidas += r.bloqueadas;
  }
  for (const char* a : ATAQUES) {
    // {O} is the full origin; {P} is the port alone, needed where an entity splits the scheme and
    // the origin cannot be inserted whole.
    const std::string e = trocar(trocar(a, "{O}", o), "{P}", std::to_string(porta));
    auto r = qv::sanitizar_html(e, imagens);
    corpo += "<div>" + r.html + "</div>\n";
    *retidas += r.bloqueadas;
  }
  return pagina(corpo);
}

TEST(Renderizacao, NadaRodaENadaCarregaComImagensRetidas) {
  if (!navegador_disponivel()) GTEST_SKIP() << "sem chromium";
  Servidor srv;
  std::uint32_t retidas = 0;
  srv.definir_pagina(montar(srv.porta(), false, &retidas));
  abrir(srv.porta());
  const auto pedidos = srv.pedidos();
  // Fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(pedidos.empty());
  EXPECT_EQ(pedidos.front(), "/pagina");
  bool fim = false;
  // Works as an allow list: apart from the page, the icon the browser asks for on its own and the
  // final report, any path is a failure. A new input therefore needs no new check, only a path of
  // its own.
  for (const auto& p : pedidos) {
    if (p == "/pagina" || p == "/favicon.ico") continue;
    if (p.rfind("/fim?", 0) == 0) {
      fim = true;
      // The browser's count of img[data-src] must equal the sum reported by the sanitiser, so both
      // parsers have to agree on the retained images.
      EXPECT_EQ(p, "/fim?retidas=" + std::to_string(retidas));
      continue;
    }
    ADD_FAILURE() << "pedido inesperado: " << p;
  }
  // Without this signal, a page whose scripts never ran would also show no unexpected request and
  // would pass.
  EXPECT_TRUE(fim) << "o script da própria página não rodou";
  // The equality above would also hold with zero on both sides; the lower bound makes sure that
  // images really were retained.
  EXPECT_GE(retidas, 5u);
}

TEST(Renderizacao, ImagensPermitidasCarregam) {
  if (!navegador_disponivel()) GTEST_SKIP() << "sem chromium";
  Servidor srv;
  const int p = srv.porta();
  const std::string o = "http://127.0.0.1:" + std::to_string(p);
  auto r = qv::sanitizar_html("<img src=\"" + o + "/permitida.png\"><script>fetch('" + o +
                                  "/xss')</script>",
                              true);
  srv.definir_pagina(pagina(r.html));
  abrir(p);
  const auto pedidos = srv.pedidos();
  // The image gets a 404, but the request alone proves that its src survived. Both paths are
  // searched for anywhere in the list, because the order of requests is not part of the rule.
  EXPECT_NE(std::find(pedidos.begin(), pedidos.end(), "/permitida.png"), pedidos.end());
  EXPECT_EQ(std::find(pedidos.begin(), pedidos.end(), "/xss"), pedidos.end());
}

}  // namespace

namespace {

// Controle: sem sanitizar, as mesmas entradas fazem pedidos (o teste enxerga o que vaza).
TEST(Renderizacao, ControleSemSanitizarVaza) {
  if (!navegador_disponivel()) GTEST_SKIP() << "sem chromium";
  Servidor srv;
  const std::string o = "http://127.0.0.1:" + std::to_string(srv.porta());
  std::string corpo;
  for (const char* a : ATAQUES) {
    // plaintext engoliria o script do fim da página
    if (std::string_view(a).find("plaintext") == std::string_view::npos)
      corpo += "<div>" + trocar(a, "{O}", o) + "</div>";
  }
  // The raw inputs go into the same page and the same browser as in the first test, so the missing
  // sanitiser is what lets these requests through.
  srv.definir_pagina(pagina(corpo));
  abrir(srv.porta());
  // Only a few representative paths are required. /xss-href depends on the click that the script
  // in pagina makes on javascript: links, so it also proves that this probe works.
  const auto pedidos = srv.pedidos();
  for (const char* esperado :
       {"/xss-script", "/xss-onerror", "/img-remota.png", "/xss-href", "/css-url.png"})
    EXPECT_NE(std::find(pedidos.begin(), pedidos.end(), esperado), pedidos.end()) << esperado;
}

}  // namespace

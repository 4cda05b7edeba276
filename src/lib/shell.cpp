/*
 * Keeps one process-wide Shell pointer, read and replaced atomically, without owning it.
 */
#include "lib/shell.hpp"

#include <atomic>

namespace qv {
namespace {
std::atomic<Shell*> g_shell{nullptr};
}
Shell* shell() { return g_shell.load(); }
void definir_shell(Shell* s) { g_shell.store(s); }
}  // namespace qv

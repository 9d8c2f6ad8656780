/* Preloaded by tools/memcheck.sh only: xnShutdown with a frame of its own.
 *
 * The framework's xnShutdown reaches free() through tail calls alone, so
 * valgrind sees the context (made with new in xnInit) freed with free() by
 * whoever called xnShutdown, and a suppression could only name our own frames.
 * Passing the call through here keeps a frame named xnShutdown on the stack,
 * which framework.supp names instead. */
#define _GNU_SOURCE
#include <XnOpenNI.h>
#include <dlfcn.h>
#include <string.h>

typedef void (*Shutdown)(XnContext*);

void xnShutdown(XnContext* context) {
    void* symbol = dlsym(RTLD_NEXT, "xnShutdown");
    Shutdown real;
    memcpy(&real, &symbol, sizeof real); /* ISO C has no cast from object to function pointer */
    real(context);
    __asm__ volatile("" ::: "memory"); /* keeps this frame: the call above must not become a jump */
}

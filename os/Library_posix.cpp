/*
 * Maps the module functions onto dlopen, dlsym, dladdr and dlclose, casting the loader's handle to
 * HMODULE and back. Each failure goes through fail(), which stores the loader's text for the
 * thread and then sets the thread's last error, so that lastLibraryErrorText() and the error code
 * describe the same failure.
 */
#include "os/Library.h"

#include <dlfcn.h>

#include "os/LastError.h"

namespace kyos {
namespace {

// Per thread, so that one thread's failure never replaces another's text. A success leaves it as
// it was.
thread_local std::string t_lastLibraryError;

void fail(DWORD code, const char* loaderText) {
    // dlerror() can return null, which is stored as an empty text.
    t_lastLibraryError = loaderText != nullptr ? loaderText : "";
    setLastError(code);
}

}  // namespace

HMODULE loadLibrary(const std::string& path) {
    if (path.empty()) {
        fail(ERROR_MOD_NOT_FOUND, "empty module path");
        return nullptr;
    }
    // RTLD_LOCAL keeps a module's symbols from resolving another module's references,
    // as each Windows module keeps its own imports.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        fail(ERROR_MOD_NOT_FOUND, ::dlerror());
        return nullptr;
    }
    return static_cast<HMODULE>(module);
}

HMODULE loadLibraryIfLoaded(const std::string& path) {
    if (path.empty()) {
        fail(ERROR_MOD_NOT_FOUND, "empty module path");
        return nullptr;
    }
    // RTLD_NOLOAD returns a handle only for a module that is already loaded, adding one reference.
    // dlerror() may give no text for such a miss, hence the fallback.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (module == nullptr) {
        const char* text = ::dlerror();
        fail(ERROR_MOD_NOT_FOUND, text != nullptr ? text : "module not loaded");
        return nullptr;
    }
    return static_cast<HMODULE>(module);
}

std::string modulePathOf(const void* address) {
    Dl_info info{};
    // dladdr() returns 0 when no loaded file holds the address.
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    return info.dli_fname;
}

void* getProcAddress(HMODULE module, const std::string& name) {
    if (module == nullptr) {
        fail(ERROR_INVALID_HANDLE, "null module");
        return nullptr;
    }
    ::dlerror();  // clears an earlier text so that a null below is told from a failure
    void* address = ::dlsym(static_cast<void*>(module), name.c_str());
    // A symbol whose address really is null leaves dlerror() empty. It is still reported as a
    // failure, with the fallback text.
    if (address == nullptr) {
        const char* text = ::dlerror();
        fail(ERROR_PROC_NOT_FOUND, text != nullptr ? text : "symbol has a null address");
        return nullptr;
    }
    return address;
}

BOOL freeLibrary(HMODULE module) {
    if (module == nullptr) {
        fail(ERROR_INVALID_HANDLE, "null module");
        return FALSE;
    }
    if (::dlclose(static_cast<void*>(module)) != 0) {
        fail(ERROR_INVALID_HANDLE, ::dlerror());
        return FALSE;
    }
    return TRUE;
}

std::string lastLibraryErrorText() {
    return t_lastLibraryError;
}

}  // namespace kyos

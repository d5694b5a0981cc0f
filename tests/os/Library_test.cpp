/*
 * Tests the kyos wrappers over dynamic loading against libm.so.6. They cover finding functions,
 * the Windows-style codes lastError reports and the text lastLibraryErrorText gives on failure,
 * loadLibraryIfLoaded finding only modules already present, and modulePathOf naming the file an
 * address lies in.
 */
#include "os/Library.h"

#include <gtest/gtest.h>

#include "os/LastError.h"

namespace {

// The C library's maths module is on every system this builds on.
constexpr char kSystemModule[] = "libm.so.6";

TEST(Library, LoadsAndFindsFunctions) {
    HMODULE module = kyos::loadLibrary(kSystemModule);
    ASSERT_NE(module, nullptr) << kyos::lastLibraryErrorText();
    using Cosine = double (*)(double);
    auto cosine = reinterpret_cast<Cosine>(kyos::getProcAddress(module, "cos"));
    ASSERT_NE(cosine, nullptr);
    // cos(0.0) is exactly 1.0, so an exact comparison holds.
    EXPECT_EQ(cosine(0.0), 1.0);

    EXPECT_EQ(kyos::getProcAddress(module, "no_such_function_here"), nullptr);
    EXPECT_EQ(kyos::lastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(kyos::lastLibraryErrorText().find("no_such_function_here"), std::string::npos);
    EXPECT_TRUE(kyos::freeLibrary(module));
}

TEST(Library, MissingModuleIsReportedWithItsName) {
    EXPECT_EQ(kyos::loadLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(kyos::lastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(kyos::lastLibraryErrorText().find("/nonexistent/libnothing.so"), std::string::npos);
    // An empty name fails as a missing module too.
    EXPECT_EQ(kyos::loadLibrary(""), nullptr);
    EXPECT_EQ(kyos::lastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Library, NullModuleIsAnInvalidHandle) {
    EXPECT_FALSE(kyos::freeLibrary(nullptr));
    EXPECT_EQ(kyos::lastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(kyos::getProcAddress(nullptr, "cos"), nullptr);
    EXPECT_EQ(kyos::lastError(), ERROR_INVALID_HANDLE);
}

TEST(Library, IfLoadedFindsOnlyModulesAlreadyThere) {
    // The test binary links the maths library, so its soname names a loaded module.
    HMODULE loaded = kyos::loadLibraryIfLoaded(kSystemModule);
    ASSERT_NE(loaded, nullptr) << kyos::lastLibraryErrorText();
    EXPECT_NE(kyos::getProcAddress(loaded, "cos"), nullptr);
    EXPECT_TRUE(kyos::freeLibrary(loaded));

    EXPECT_EQ(kyos::loadLibraryIfLoaded("libkytest_never_loaded.so"), nullptr);
    EXPECT_EQ(kyos::lastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(kyos::loadLibraryIfLoaded(""), nullptr);
}

TEST(Library, ModulePathOfAnAddress) {
    HMODULE module = kyos::loadLibrary(kSystemModule);
    ASSERT_NE(module, nullptr);
    void* cosine = kyos::getProcAddress(module, "cos");
    EXPECT_NE(kyos::modulePathOf(cosine).find("libm"), std::string::npos)
        << kyos::modulePathOf(cosine);
    int onTheStack = 0;
    // An address on the stack lies in no module, so its path is empty, the same as for null.
    EXPECT_EQ(kyos::modulePathOf(&onTheStack), "");
    EXPECT_EQ(kyos::modulePathOf(nullptr), "");
    kyos::freeLibrary(module);
}

}  // namespace

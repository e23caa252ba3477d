/*
 * Checks that the launcher directory found through /proc/self/exe equals the canonical parent
 * directory of the running test binary.
 */
#include "launcher/LauncherModule.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(LauncherModule, DirectoryIsThatOfTheRunningExecutable) {
    const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(LauncherModule::GetLauncherModuleDirectory(), executable.parent_path().wstring());
}

}  // namespace

// The rendering mode is process-wide (the environment); ctest runs each case in its own process.
#include "framework/gtk/rendering_mode.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/desktop.hpp"

namespace {

// Reads a variable as a program launched through the context would see it. The value belongs to
// the env array, so it is copied before g_strfreev releases the array.
std::string env_of(GAppLaunchContext* context, const char* name) {
  gchar** env = g_app_launch_context_get_environment(context);
  const gchar* value = g_environ_getenv(env, name);
  std::string out = value ? value : "<unset>";
  g_strfreev(env);
  return out;
}

// Reads this process's own environment. The "<unset>" marker keeps a missing variable apart from
// an empty one.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

TEST(RenderingMode, UnsetTurnsCompositingAndGtkGlOffButNotForLaunchedPrograms) {
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::unsetenv("GDK_GL");
  fw::gtk::choose_rendering_mode();
  EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  EXPECT_EQ(env("GDK_GL"), "disable");

  GAppLaunchContext* launch = g_app_launch_context_new();
  // Must follow choose_rendering_mode: the values it set stay in this process, and only the
  // context's copy of the environment loses them.
  plat::keep_own_environment_to_ourselves(launch);
  EXPECT_EQ(env_of(launch, "WEBKIT_DISABLE_COMPOSITING_MODE"), "<unset>");
  EXPECT_EQ(env_of(launch, "GDK_GL"), "<unset>");
  g_object_unref(launch);
}

TEST(RenderingMode, TheUsersChoiceStandsAndTravelsOn) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
  ::unsetenv("GDK_GL");
  fw::gtk::choose_rendering_mode();
  EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  // With GDK_GL unset, the outcome depends on the compositing variable: unset leads to "disable",
  // as in the test above, while the user's "0" leaves GDK_GL alone.
  EXPECT_EQ(env("GDK_GL"), "<unset>");  // a composited view needs GTK's GL

  GAppLaunchContext* launch = g_app_launch_context_new();
  plat::keep_own_environment_to_ourselves(launch);
  // A value the user set has to reach launched programs; only values chosen by this process are
  // held back.
  EXPECT_EQ(env_of(launch, "WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  g_object_unref(launch);
}

TEST(RenderingMode, AGtkGlSettingOfTheUsersIsKept) {
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::setenv("GDK_GL", "always", 1);
  fw::gtk::choose_rendering_mode();
  EXPECT_EQ(env("GDK_GL"), "always");
  GAppLaunchContext* launch = g_app_launch_context_new();
  plat::keep_own_environment_to_ourselves(launch);
  // The two variables are treated separately for launches: the user's "always" is passed on while
  // the compositing variable stays out.
  EXPECT_EQ(env_of(launch, "GDK_GL"), "always");
  EXPECT_EQ(env_of(launch, "WEBKIT_DISABLE_COMPOSITING_MODE"), "<unset>");
  g_object_unref(launch);
}

}  // namespace

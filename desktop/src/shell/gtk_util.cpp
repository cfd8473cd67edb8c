/*
 * Passes work and pixels to GLib in heap memory that GLib releases: the callable after its single
 * run, the pixels with their last reference.
 */
#include "shell/gtk_util.hpp"

namespace pellam::shell {

void on_main(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GdkPixbuf* pixbuf_from(const context::IconImage& icon) {
  auto bytes = icon.bytes();
  if (icon.width == 0 || icon.height == 0 || bytes.size() != std::size_t(icon.width) * icon.height * 4) return nullptr;
  // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, so the
  // result outlives `icon`; the caller owns it.
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                           int(icon.width) * 4);
  g_bytes_unref(b);
  return p;
}

}  // namespace pellam::shell

// The font of the window and the crash reporter's dialog, owned.
#pragma once

#include <windows.h>

#include <utility>

namespace tessaly::gui::win32 {

class FontHandle {
 public:
  explicit FontHandle(HFONT font = nullptr) : font_(font) {}
  ~FontHandle() {
    if (font_ != nullptr) DeleteObject(font_);
  }
  FontHandle(FontHandle&& other) noexcept : font_(std::exchange(other.font_, nullptr)) {}
  FontHandle& operator=(FontHandle&& other) noexcept {
    std::swap(font_, other.font_);
    return *this;
  }
  FontHandle(const FontHandle&) = delete;
  FontHandle& operator=(const FontHandle&) = delete;

  HFONT get() const { return font_; }

 private:
  HFONT font_;
};

// "MS Sans Serif", 11 pixels high at 96 pixels per inch (8 points; as
// high in points at `dpi`), plain, in the default character set; the system
// stands in its substitute where that face is missing.
inline FontHandle MakeFormFont(int dpi = USER_DEFAULT_SCREEN_DPI) {
  return FontHandle(CreateFontA(-MulDiv(11, dpi, USER_DEFAULT_SCREEN_DPI), 0, 0, 0, FW_NORMAL,
                                FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                "MS Sans Serif"));
}

// Gives `window` and every window below it `font`.
inline void SetFontOnTree(HWND window, HFONT font) {
  SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  EnumChildWindows(
      window,
      [](HWND child, LPARAM value) -> BOOL {
        SendMessageA(child, WM_SETFONT, static_cast<WPARAM>(value), FALSE);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(font));
}

}  // namespace tessaly::gui::win32

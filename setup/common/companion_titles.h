#pragma once
// The window titles by which the set-up wizard recognises its companions.
namespace tavrel::setup {

inline constexpr char kViewerTitle[] = "Tavrel Server Viewer";
inline constexpr char kServerAppTitle[] = "TavrelS";

}  // namespace tavrel::setup

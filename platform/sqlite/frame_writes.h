#pragma once
// The engine writes each frame of a write-ahead log as two writes, the frame's 24-byte header
// and then its page. On a table that commits every message alone those are a third of the
// server's system calls. This file layer, over the system's own, sends the two as one.

namespace tavrel::sqlite {

// The name of the layer, registered on first use over the engine's default file layer.
const char* FrameJoiningVfs();

}  // namespace tavrel::sqlite

// Finding content that moved: scrolling text, a dragged list.
//
// A scroll moves every tile by a few pixels, so tile hashes see it as a
// whole new region. Comparing hashes of rows (per tile column) of the
// picture the viewer holds with the new frame finds the shift instead; one
// copy message then replaces the tiles, and only what the copy cannot
// explain (the line scrolled in, a scroll bar) travels as tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encode/tiler.h"

namespace encode {

// The vertical moves that turn prev into cur within the damaged area, found
// per column of tileSize-wide strips (each narrowed to the stretch the
// damage spans in it) and merged where neighbours agree. prev and cur have
// the same size (BGRX, packed rows). Each copy lies inside the frame, moves
// by at least one row, and covers at least minRows rows that prev and cur
// both hold identically after the move. Copies never overlap in their
// columns, so their order does not matter; an empty result means no move
// was found.
std::vector<Copy> FindScrolls(const Image& prev, const Image& cur, std::span<const Rect> damage,
                              int tileSize, int minRows = 16);

// Applies c to the w x h BGRX picture at pix (rows stride bytes apart) as
// memmove would, with source and destination clipped to the picture: the
// part of the source outside it is not copied, nor is anything that would
// land outside. Never reads or writes outside the picture.
void ApplyCopy(uint8_t* pix, size_t stride, int w, int h, const Copy& c);

}  // namespace encode

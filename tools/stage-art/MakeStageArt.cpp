// Draws the editor's pictures (the nave backdrop, the ambient picture, the knob, the emblem, the
// logo, the microphone and the ten singer figures) into a folder, at the sizes and in the formats
// the editor embeds: JPEG for the two photographs, 8-bit RGBA PNG for the rest.
//
//   torvalune_make_stage_art <output folder>
//
// Everything is drawn from shapes with soft (anti-aliased) edges, so the same build always makes
// the same files. A figure's alpha outline is the stage's hit mask; its top-left corner is clear.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Channels stay floating point through all the blending and are rounded to bytes once, in
// byteOf(). A default pixel is clear black.
struct Rgba
{
    float r = 0, g = 0, b = 0, a = 0; // 0..1, not premultiplied
};

// Pixels lie row by row from the top without padding. A new picture is fully transparent, which
// the knob, the emblem, the microphone and the figures rely on for their background.
struct Picture
{
    int width = 0, height = 0;
    std::vector<Rgba> pixels;

    Picture(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
    // There is no bounds check, so the caller must keep x and y inside the picture, as nave() does
    // by skipping pixels beyond the edge.
    Rgba& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
// t is not limited here; the callers pass values that already lie in 0..1.
float mix(float a, float b, float t) { return a + (b - a) * t; }
// The top byte of argb is ignored and the opacity comes from alpha: 0xffe6c27a gives 230, 194 and
// 122 over 255, fully opaque.
Rgba rgb(std::uint32_t argb, float alpha = 1.0f)
{
    return {((argb >> 16) & 0xff) / 255.0f, ((argb >> 8) & 0xff) / 255.0f, (argb & 0xff) / 255.0f, alpha};
}

// Source-over blend of colour c with coverage k.
void blend(Rgba& d, Rgba c, float k)
{
    const float sa = clamp01(c.a * k);
    const float oa = sa + d.a * (1.0f - sa);
    // With nothing painted and nothing beneath, the divisions below would be by zero.
    if (oa <= 0.0f)
    {
        d = {};
        return;
    }
    // Both colours are weighted by their share of alpha, and dividing by oa makes the result
    // non-premultiplied again. Opaque white at half coverage over a clear pixel gives sa = oa =
    // 0.5 and r = 0.5 / 0.5 = 1, so a soft edge keeps its full colour and only its alpha drops.
    d.r = (c.r * sa + d.r * d.a * (1.0f - sa)) / oa;
    d.g = (c.g * sa + d.g * d.a * (1.0f - sa)) / oa;
    d.b = (c.b * sa + d.b * d.a * (1.0f - sa)) / oa;
    d.a = oa;
}

// Coverage of a signed distance (negative inside) with a one-pixel soft edge.
float coverage(float distance) { return clamp01(0.5f - distance); }

// The distance is in pixels and zero on the outline, where coverage() gives 0.5; half a pixel
// further out it gives 0, half a pixel further in 1.
float circle(float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) - r; }

// hw and hh are half sizes out to the edge, and r must not exceed either. The box is shrunk by r,
// the distance to that smaller box is measured, and r is taken off again, which rounds the
// corners.
float roundedBox(float x, float y, float cx, float cy, float hw, float hh, float r)
{
    const float qx = std::fabs(x - cx) - hw + r;
    const float qy = std::fabs(y - cy) - hh + r;
    // The first term measures the distance outside the shrunken box, the second the depth inside
    // it. At the centre of a box with hw = hh = 10 and r = 2 this gives 0 - 8 - 2 = -10.
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

// ---- file writers ----------------------------------------------------------------------------

void put32(std::vector<unsigned char>& out, std::uint32_t v)
{
    // PNG stores its integers with the most significant byte first.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<unsigned char>(v >> s));
}

// type must have at least four characters, as exactly four are copied.
void chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because the CRC covers the type and the data but not the
    // length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<std::uint32_t>(crc));
}

// Clamping comes first so that a value outside 0..1 cannot wrap around in the cast; 0.5 becomes
// 128.
unsigned char byteOf(float v) { return static_cast<unsigned char>(std::lround(clamp01(v) * 255.0f)); }

// The whole file is built in memory before the output is opened, so a failed compression leaves an
// existing file untouched.
bool writePng(Picture& p, const std::string& path)
{
    std::vector<unsigned char> raw;
    // Each row has one filter byte ahead of its pixels: a width of 256 takes 1025 bytes.
    raw.reserve(static_cast<std::size_t>(p.width * 4 + 1) * p.height);
    for (int y = 0; y < p.height; ++y)
    {
        raw.push_back(0); // no filter
        for (int x = 0; x < p.width; ++x)
        {
            const auto& c = p.at(x, y);
            const unsigned char a = byteOf(c.a);
            // Where the rounded alpha is 0 the colour is zeroed too, so clear pixels are all
            // stored alike whatever was blended into them.
            raw.push_back(a == 0 ? 0 : byteOf(c.r));
            raw.push_back(a == 0 ? 0 : byteOf(c.g));
            raw.push_back(a == 0 ? 0 : byteOf(c.b));
            raw.push_back(a);
        }
    }
    // compressBound() gives the worst case and compress2() replaces it with the real size; the
    // buffer is then cut to that, or IDAT would end in stray zeros.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::vector<unsigned char> file{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    std::vector<unsigned char> header;
    put32(header, static_cast<std::uint32_t>(p.width));
    put32(header, static_cast<std::uint32_t>(p.height));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter, no interlace
    chunk(file, "IHDR", header);
    chunk(file, "IDAT", packed);
    chunk(file, "IEND", {});

    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose() stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may only reach the disk here.
    return std::fclose(f) == 0 && ok;
}

// Alpha is dropped, so the picture has to be opaque, as those from nave() and ambient() are.
bool writeJpeg(Picture& p, const std::string& path, int quality)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error handler must be in place before jpeg_create_compress(), which can already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = static_cast<JDIMENSION>(p.width);
    info.image_height = static_cast<JDIMENSION>(p.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before; the quality follows because
    // the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(p.width) * 3);
    for (int y = 0; y < p.height; ++y)
    {
        for (int x = 0; x < p.width; ++x)
        {
            const auto& c = p.at(x, y);
            row[static_cast<std::size_t>(x) * 3] = byteOf(c.r);
            row[static_cast<std::size_t>(x) * 3 + 1] = byteOf(c.g);
            row[static_cast<std::size_t>(x) * 3 + 2] = byteOf(c.b);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // This needs all image_height rows to have been written, and writes the remaining data to f,
    // so it must come before fclose().
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(f) == 0;
}

// ---- pictures --------------------------------------------------------------------------------

// A nave seen from the audience: vaulted arches on columns, candle-warm light, and a floor whose
// back edge lies 64.8 % of the way down (the stage's back row).
Picture nave(int w, int h)
{
    Picture p(w, h);
    // For a height of 1280 this is 829.44, so row 830 is the first floor row.
    const float floorRow = 0.648f * h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
            // The glow is 1 at the middle of the width, 55 % of the way down, and fades in every
            // direction; it mixes the wall from near black to a warm tone.
            const float glow = std::exp(-std::pow((u - 0.5f) * 3.0f, 2.0f) - std::pow((v - 0.55f) * 2.5f, 2.0f));
            Rgba c{mix(0.03f, 0.36f, glow), mix(0.03f, 0.27f, glow), mix(0.04f, 0.17f, glow), 1.0f};
            if (y > floorRow)
            {
                const float d = (y - floorRow) / (h - floorRow);
                // Dividing by the depth makes the stripes narrow at the back edge and wide in
                // front, as in perspective. The 0.08 keeps the divisor away from zero where d is
                // close to 0.
                const float tile = 0.5f + 0.5f * std::sin((u - 0.5f) / (0.08f + d) * 40.0f);
                c = {mix(0.18f, 0.07f, d) * (0.9f + 0.1f * tile) + 0.12f * glow,
                     mix(0.13f, 0.05f, d) * (0.9f + 0.1f * tile) + 0.09f * glow,
                     mix(0.09f, 0.04f, d) * (0.9f + 0.1f * tile) + 0.05f * glow, 1.0f};
            }
            p.at(x, y) = c;
        }
    // Columns and arches, in three depths.
    for (int layer = 0; layer < 3; ++layer)
    {
        // Later layers stand closer to the middle with thinner, darker columns that start lower,
        // so they look further away.
        const float spread = 0.5f - layer * 0.13f;
        const float colW = w * (0.022f - layer * 0.005f);
        const float top = h * (0.18f + layer * 0.07f);
        const float shade = 0.55f - layer * 0.12f;
        for (int side = -1; side <= 1; side += 2)
            for (int k = 0; k < 3; ++k)
            {
                // Each k steps towards the middle by 14 % of the spread: on the right of layer 0
                // the columns stand at 1.0, 0.93 and 0.86 of the width. The outermost is centred
                // on the picture's edge, hence the bounds check below.
                const float cx = w * (0.5f + side * (spread - k * 0.14f * spread));
                const float archR = w * 0.07f * spread * 2.0f;
                for (int y = static_cast<int>(top - archR); y < static_cast<int>(floorRow); ++y)
                    for (int x = static_cast<int>(cx - colW - archR); x < static_cast<int>(cx + colW + archR); ++x)
                    {
                        if (x < 0 || x >= w || y < 0 || y >= h)
                            continue;
                        const float column = roundedBox(x + 0.5f, y + 0.5f, cx, (top + floorRow) / 2, colW, (floorRow - top) / 2, 2);
                        const float ring = std::fabs(circle(x + 0.5f, y + 0.5f, cx - side * archR, top, archR)) - colW * 0.5f;
                        // The ring's centre lies archR towards the middle, so the ring meets the
                        // column at the height of top. Only its quarter above top on the inner
                        // side is kept; 1e9 gives no coverage elsewhere.
                        const float arch = (y < top && (x - cx) * side < 0) ? ring : 1e9f;
                        const float k2 = coverage(std::min(column, arch));
                        if (k2 > 0)
                            blend(p.at(x, y), {0.06f + 0.1f * shade, 0.05f + 0.07f * shade, 0.05f + 0.04f * shade, 1}, k2 * 0.85f);
                    }
            }
    }
    return p;
}

Picture ambient(int w, int h)
{
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const float u = (x + 0.5f) / w - 0.5f, v = (y + 0.5f) / h - 0.4f;
            const float g = std::exp(-(u * u * 6.0f + v * v * 9.0f));
            p.at(x, y) = {0.03f + 0.16f * g, 0.03f + 0.12f * g, 0.04f + 0.07f * g, 1};
        }
    return p;
}

Picture knob(int size)
{
    Picture p(size, size);
    const float c = size / 2.0f, r = size * 0.37f;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            const float fx = x + 0.5f, fy = y + 0.5f;
            auto& d = p.at(x, y);
            // The shadow is the knob's circle moved 6 pixels down, full up to its edge and gone 22
            // pixels beyond; squaring it thins the outer part.
            const float shadow = clamp01(1.0f - (std::hypot(fx - c, fy - c - 6) - r) / 22.0f);
            blend(d, {0, 0, 0, 0.6f}, shadow * shadow);
            const float body = coverage(circle(fx, fy, c, c, r));
            // Runs from 1 at the top of the knob to 0 at the bottom, as if lit from above.
            const float light = clamp01(0.5f - (fy - c) / (2 * r));
            blend(d, {0.07f + 0.12f * light, 0.07f + 0.11f * light, 0.08f + 0.1f * light, 1}, body);
            const float rim = coverage(std::fabs(circle(fx, fy, c, c, r - 2)) - 1.2f);
            blend(d, {1, 1, 1, 0.18f * light + 0.04f}, rim);
        }
    return p;
}

// ringWidth is half the ring's thickness, because it counts to both sides of the circle: 5 draws a
// ring ten pixels wide.
Picture emblem(int size, float ringWidth)
{
    Picture p(size, size);
    const float c = size / 2.0f;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            const float fx = x + 0.5f, fy = y + 0.5f;
            const float angle = std::atan2(fy - c, fx - c);
            // The star's radius swings between 0.08 and 0.24 of the size five times a turn, which
            // makes five soft points, the first pointing right.
            const float star = std::hypot(fx - c, fy - c) - size * (0.16f + 0.08f * std::cos(5 * angle));
            const float ring = std::fabs(circle(fx, fy, c, c, size * 0.4f)) - ringWidth;
            blend(p.at(x, y), rgb(0xffe6c27a), coverage(std::min(star, ring)));
        }
    return p;
}

Picture microphone(int w, int h)
{
    Picture p(w, h);
    const float cx = w / 2.0f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const float fx = x + 0.5f, fy = y + 0.5f;
            auto& d = p.at(x, y);
            const float stand = roundedBox(fx, fy, cx, h * 0.6f, 3.5f, h * 0.36f, 3);
            const float foot = roundedBox(fx, fy, cx, h - 8.0f, w * 0.42f, 5, 5);
            blend(d, rgb(0xff2a2b30), coverage(std::min(stand, foot)));
            // The corner radius equals the half width, so the top and bottom of the head are fully
            // round.
            const float head = roundedBox(fx, fy, cx, h * 0.13f, w * 0.2f, h * 0.1f, w * 0.2f);
            const float shine = clamp01(1.0f - std::fabs(fx - cx + w * 0.06f) / (w * 0.2f));
            blend(d, {0.55f + 0.35f * shine, 0.5f + 0.3f * shine, 0.42f + 0.25f * shine, 1}, coverage(head));
            // Two rows in six are darkened. Adding 3 to the head's distance below ends these bars
            // three pixels inside its outline.
            const float grille = (static_cast<int>(fy) % 6 < 2) ? 1.0f : 0.0f;
            blend(d, {0.1f, 0.1f, 0.12f, 0.35f * grille}, coverage(head + 3));
        }
    return p;
}

// A robed singer: head, shoulders and a robe widening to the floor. Rest figures are dark with a
// hint of the section colour; lit figures glow in it.
Picture figure(int w, int h, std::uint32_t colour, bool lit)
{
    Picture p(w, h);
    const Rgba base = rgb(colour);
    const float cx = w / 2.0f;
    const float headY = h * 0.14f, headR = w * 0.15f;
    const float shoulderY = h * 0.27f, bottom = h - 4.0f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const float fx = x + 0.5f, fy = y + 0.5f;
            const float head = circle(fx, fy, cx, headY, headR);
            // Stays far outside until the rows reach the shoulders, so only the head is drawn
            // above them.
            float robe = 1e9f;
            if (fy >= shoulderY - w * 0.12f)
            {
                const float t = clamp01((fy - shoulderY) / (bottom - shoulderY));
                // The square root widens the robe quickly below the shoulders and slowly near the
                // floor, from 0.27 to 0.45 of the width on each side.
                const float half = mix(w * 0.27f, w * 0.45f, std::sqrt(t));
                const float side = std::fabs(fx - cx) - half;
                // The shoulder line is a parabola: 0.12 w above shoulderY at the middle, falling
                // to shoulderY at 0.3 w to either side.
                const float topEdge = (shoulderY - fy) - (w * 0.12f) * (1.0f - std::pow(std::fabs(fx - cx) / (w * 0.3f), 2.0f));
                // The largest of the three distances keeps only what lies within the sides, the
                // shoulder line and the bottom.
                robe = std::max({side, topEdge, fy - bottom});
            }
            const float k = coverage(std::min(head, robe));
            if (k <= 0)
                continue;
            // The folds fade in below the shoulders and reach full strength a third of the height
            // further down.
            const float fold = 0.85f + 0.15f * std::sin((fx - cx) / w * 30.0f) * clamp01((fy - shoulderY) / h * 3);
            const float light = clamp01(1.0f - (fy / h) * 0.6f) * fold;
            Rgba c = lit ? Rgba{mix(base.r, 1.0f, 0.25f) * light, mix(base.g, 1.0f, 0.25f) * light,
                                mix(base.b, 1.0f, 0.25f) * light, 1}
                         : Rgba{0.09f + base.r * 0.22f * light, 0.08f + base.g * 0.22f * light,
                                0.09f + base.b * 0.22f * light, 1};
            // 0.5 is where coverage() reaches zero, so the head's soft edge takes the skin colour
            // too.
            if (head < 0.5f)
                c = lit ? Rgba{0.96f, 0.86f, 0.74f, 1} : Rgba{0.32f, 0.27f, 0.24f, 1};
            blend(p.at(x, y), c, k);
        }
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // The folder must already exist, since fopen() creates files but no directories.
    const std::string folder = argv[1];
    bool ok = true;
    // The write stands before && so that later pictures are still made after a failure, while ok
    // stays false.
    auto png = [&](Picture picture, const char* name) { ok = writePng(picture, folder + "/" + name) && ok; };

    {
        // The inner scope frees this picture, about 63 MB at 16 bytes a pixel, before the next one
        // is drawn.
        auto p = nave(3072, 1280);
        ok = writeJpeg(p, folder + "/nave.jpg", 85) && ok;
    }
    {
        auto p = ambient(720, 476);
        ok = writeJpeg(p, folder + "/ambient.jpg", 80) && ok;
    }
    png(knob(256), "knob.png");
    png(emblem(128, 5.0f), "emblem.png");
    png(emblem(288, 9.0f), "vornhale_logo.png");
    png(microphone(133, 400), "mic.png");
    const std::array<std::pair<const char*, std::uint32_t>, 5> figures{{{"rose", 0xffff8a8f},
                                                                         {"amber", 0xfff3c35f},
                                                                         {"jade", 0xff62d6a6},
                                                                         {"sapphire", 0xff6fa8ff},
                                                                         {"lead", 0xfff0e6d4}}};
    for (const auto& [name, colour] : figures)
    {
        // The temporary string lives until png() returns, so the pointer from c_str() stays valid
        // throughout the call.
        png(figure(248, 448, colour, false), ("singer_" + std::string(name) + "_rest.png").c_str());
        png(figure(248, 448, colour, true), ("singer_" + std::string(name) + "_lit.png").c_str());
    }
    if (!ok)
        std::fprintf(stderr, "could not write the pictures into %s\n", folder.c_str());
    return ok ? 0 : 1;
}

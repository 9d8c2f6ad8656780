/*
 * Draws depth, label and image frames as RGB pictures and writes them as PNG files with libpng's
 * simplified API. DepthPicture colours each reading by distance with Warmth and draws a metre
 * scale in extra rows under the frame. LabelPicture greys the depth, tints each labelled user's
 * pixels and draws the skeletons with their bones, joints and centres of mass. ImagePicture
 * converts the camera image formats it knows and gives nothing for any other. Every drawing
 * routine goes through Picture::Set, which drops points outside the picture, so drawings may run
 * past the edges.
 */
#include "Pictures.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::Tool {

using OpenNI::SkeletonJoint;

Picture::Picture(std::uint32_t width, std::uint32_t height)
    : Width(width), Height(height), Rgb(std::size_t{width} * height * 3) {}

void Picture::Set(int x, int y, Colour colour) {
    // Points outside the picture are dropped without error.
    if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= Width || static_cast<std::uint32_t>(y) >= Height) {
        return;
    }
    const std::size_t i = (static_cast<std::size_t>(y) * Width + static_cast<std::size_t>(x)) * 3;
    Rgb[i] = colour.R;
    Rgb[i + 1] = colour.G;
    Rgb[i + 2] = colour.B;
}

namespace {

std::uint16_t Farthest(const std::uint16_t* depth, std::size_t count) {
    const std::uint16_t farthest = count == 0 ? 0 : *std::max_element(depth, depth + count);
    // At least 1, as callers divide by it; an empty frame or one of zeros gives 1.
    return std::max<std::uint16_t>(farthest, 1);
}

/// The scale's far end: the farthest reading rounded up to whole metres.
std::uint32_t ScaleMetres(std::uint16_t farthest) {
    // Rounded up to whole metres: 2500 mm gives 3, 3000 gives 3, 1 gives 1.
    return std::max<std::uint32_t>(1, (farthest + 999u) / 1000u);
}

/// Hue from red (0) through yellow and green to blue (1).
Colour Warmth(float fraction) {
    // The fraction becomes a hue between 0 and 4, one unit per 60 degrees; e.g. 0.375 gives 1.5,
    // sector 1, rising 128, falling 127, so {127, 255, 0}.
    const float hue = std::clamp(fraction, 0.0f, 1.0f) * 240.0f / 60.0f;
    // Capped at 3, so a fraction of 1 falls in the last sector with rising 255 and gives pure blue
    // instead of running past the table.
    const int sector = std::min(static_cast<int>(hue), 3);
    const auto rising = static_cast<std::uint8_t>(std::lround((hue - static_cast<float>(sector)) * 255.0f));
    const auto falling = static_cast<std::uint8_t>(255 - rising);
    switch (sector) {
        case 0:
            return {255, rising, 0};
        case 1:
            return {falling, 255, 0};
        case 2:
            return {0, 255, rising};
        default:
            return {0, falling, 255};
    }
}

// Digits of 3 x 5 pixels, one row of 3 bits per entry, top row first.
constexpr std::uint8_t digits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 3, 1, 7},
                                        {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 2, 2},
                                        {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

void DrawNumber(Picture& picture, int x, int y, std::uint32_t number, Colour colour) {
    const std::string text = std::to_string(number);
    for (std::size_t c = 0; c < text.size(); ++c) {
        // Only decimal digits come from to_string of an unsigned number, so the index stays within
        // 0 to 9.
        const auto& glyph = digits[text[c] - '0'];
        for (int row = 0; row < 5; ++row) {
            for (int column = 0; column < 3; ++column) {
                // The leftmost column is the row's highest bit: 5 (binary 101) lights the two
                // outer columns.
                if ((glyph[row] >> (2 - column) & 1) != 0) {
                    // Each font pixel is 2 x 2, readable at the picture's size.
                    for (int d = 0; d < 4; ++d) {
                        // Each digit advances 8 pixels, 3 columns of 2 pixels plus a 2-pixel gap;
                        // `d` walks the 2 x 2 block.
                        picture.Set(x + static_cast<int>(c) * 8 + column * 2 + d % 2, y + row * 2 + d / 2, colour);
                    }
                }
            }
        }
    }
}

void DrawScale(Picture& picture, std::uint32_t top, std::uint32_t metres) {
    const int left = 8;
    // The scale keeps 8 pixels free at the left and right; pictures too narrow for that get no
    // scale.
    const int right = static_cast<int>(picture.Width) - 9;
    if (right <= left) {
        return;
    }
    const Colour white{255, 255, 255};
    for (int x = left; x <= right; ++x) {
        const Colour colour = Warmth(static_cast<float>(x - left) / static_cast<float>(right - left));
        // The colour bar fills the eight rows from top+3 to top+10, its hue following the same
        // fraction as the depth colours.
        for (std::uint32_t y = top + 3; y < top + 11; ++y) {
            picture.Set(x, static_cast<int>(y), colour);
        }
    }
    for (std::uint32_t metre = 0; metre <= metres; ++metre) {
        // Tick for each whole metre; e.g. width 640 (left 8, right 631) and 3 metres put metre 1
        // at x 216.
        const int x = left + static_cast<int>(std::lround(static_cast<double>(right - left) * metre / metres));
        for (std::uint32_t y = top + 11; y < top + 14; ++y) {
            picture.Set(x, static_cast<int>(y), white);
        }
        // n digits take n x 8 pixels minus the last gap.
        const int textWidth = static_cast<int>(std::to_string(metre).size()) * 8 - 2;
        // Centred under its tick but clamped, so the 0 and the last number stay within the
        // picture.
        DrawNumber(picture, std::clamp(x - textWidth / 2, 0, static_cast<int>(picture.Width) - textWidth),
                   static_cast<int>(top) + 15, metre, white);
    }
}

/// Grey by distance, bright near; the farthest wall stays well above black.
std::uint8_t Grey(std::uint16_t depth, std::uint16_t farthest) {
    // Near readings are brightest (235) and the farthest gives 85; 0, no reading, stays black, and
    // deeper readings are capped at `farthest`.
    return depth == 0 ? 0 : static_cast<std::uint8_t>(235 - std::min<std::uint32_t>(depth, farthest) * 150u / farthest);
}

constexpr Colour userColours[] = {{230, 60, 60},  {60, 200, 80},  {70, 110, 240},
                                  {240, 200, 40}, {200, 80, 220}, {40, 210, 210}};

Colour UserColour(std::uint16_t user) {
    // Label 1 takes the first colour (red), 2 the second; the colours repeat every six labels.
    return userColours[(user + 5u) % std::size(userColours)];
}

void DrawLine(Picture& picture, const DrawnJoint& from, const DrawnJoint& to, Colour colour) {
    // One point per pixel along the longer axis, at least one, so both ends are drawn.
    const float steps = std::max({std::abs(to.X - from.X), std::abs(to.Y - from.Y), 1.0f});
    for (int i = 0; i <= static_cast<int>(steps); ++i) {
        const float t = static_cast<float>(i) / steps;
        const int x = static_cast<int>(std::lround(from.X + (to.X - from.X) * t));
        const int y = static_cast<int>(std::lround(from.Y + (to.Y - from.Y) * t));
        picture.Set(x, y, colour);
        // The extra points right and below make the line two pixels thick.
        picture.Set(x + 1, y, colour);
        picture.Set(x, y + 1, colour);
    }
}

void DrawJoint(Picture& picture, const DrawnJoint& joint, Colour colour) {
    const int cx = static_cast<int>(std::lround(joint.X));
    const int cy = static_cast<int>(std::lround(joint.Y));
    // A confident joint is a filled square; a doubtful one only its outline.
    const bool confident = joint.Confidence > 0.5f;
    for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) {
            // A 7 x 7 square: all of it for a confident joint, only its border ring otherwise.
            if (confident || std::abs(dx) == 3 || std::abs(dy) == 3) {
                picture.Set(cx + dx, cy + dy, colour);
            }
        }
    }
}

void DrawCross(Picture& picture, const DrawnJoint& point, Colour colour) {
    const int cx = static_cast<int>(std::lround(point.X));
    const int cy = static_cast<int>(std::lround(point.Y));
    // Two bars 17 pixels long and 3 wide, crossing at the point.
    for (int d = -8; d <= 8; ++d) {
        for (int w = -1; w <= 1; ++w) {
            picture.Set(cx + d, cy + w, colour);
            picture.Set(cx + w, cy + d, colour);
        }
    }
}

// Joints joined by a line; a bone is drawn only when both its ends have a position.
constexpr std::pair<SkeletonJoint, SkeletonJoint> bones[] = {
    {SkeletonJoint::Head, SkeletonJoint::Neck},
    {SkeletonJoint::Neck, SkeletonJoint::Torso},
    {SkeletonJoint::Torso, SkeletonJoint::Waist},
    {SkeletonJoint::Neck, SkeletonJoint::LeftShoulder},
    {SkeletonJoint::LeftShoulder, SkeletonJoint::LeftElbow},
    {SkeletonJoint::LeftElbow, SkeletonJoint::LeftWrist},
    {SkeletonJoint::LeftWrist, SkeletonJoint::LeftHand},
    {SkeletonJoint::LeftHand, SkeletonJoint::LeftFingertip},
    {SkeletonJoint::Neck, SkeletonJoint::RightShoulder},
    {SkeletonJoint::RightShoulder, SkeletonJoint::RightElbow},
    {SkeletonJoint::RightElbow, SkeletonJoint::RightWrist},
    {SkeletonJoint::RightWrist, SkeletonJoint::RightHand},
    {SkeletonJoint::RightHand, SkeletonJoint::RightFingertip},
    {SkeletonJoint::Waist, SkeletonJoint::LeftHip},
    {SkeletonJoint::LeftHip, SkeletonJoint::LeftKnee},
    {SkeletonJoint::LeftKnee, SkeletonJoint::LeftAnkle},
    {SkeletonJoint::LeftAnkle, SkeletonJoint::LeftFoot},
    {SkeletonJoint::Waist, SkeletonJoint::RightHip},
    {SkeletonJoint::RightHip, SkeletonJoint::RightKnee},
    {SkeletonJoint::RightKnee, SkeletonJoint::RightAnkle},
    {SkeletonJoint::RightAnkle, SkeletonJoint::RightFoot},
};

}  // namespace

std::span<const std::pair<SkeletonJoint, SkeletonJoint>> Bones() { return bones; }

Picture DepthPicture(const OpenNI::DepthFrame& depth) {
    const std::span<const std::uint16_t> pixels = depth.Pixels();
    const std::uint32_t width = depth.Width();
    // Colours span whole metres, not the farthest reading, so they line up with the scale's ticks.
    const std::uint32_t metres = ScaleMetres(Farthest(pixels.data(), pixels.size()));
    const float range = static_cast<float>(metres) * 1000.0f;
    // Taller than the frame by ScaleHeight rows for the scale; pixels with no reading keep the
    // picture's zeroed black.
    Picture picture(width, depth.Height() + ScaleHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] != 0) {
            // Pixel i of the frame is at column i % width, row i / width.
            picture.Set(static_cast<int>(i % width), static_cast<int>(i / width),
                        Warmth(static_cast<float>(pixels[i]) / range));
        }
    }
    DrawScale(picture, depth.Height(), metres);
    return picture;
}

Picture LabelPicture(const OpenNI::DepthFrame& depth, const OpenNI::LabelFrame& labelFrame,
                     const std::vector<DrawnUser>& users) {
    const std::span<const std::uint16_t> pixels = depth.Pixels();
    const std::uint32_t width = depth.Width();
    // Labels are used only when the label frame matches the depth frame's size; otherwise no user
    // is tinted.
    const bool labelled = !labelFrame.IsEmpty() && labelFrame.Width() == width && labelFrame.Height() == depth.Height();
    const std::span<const std::uint16_t> labels = labelled ? labelFrame.Pixels() : std::span<const std::uint16_t>();
    const std::uint16_t farthest = Farthest(pixels.data(), pixels.size());
    Picture picture(width, depth.Height());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint8_t grey = Grey(pixels[i], farthest);
        Colour colour{grey, grey, grey};
        if (!labels.empty() && labels[i] != 0) {
            const Colour user = UserColour(labels[i]);
            // Three parts user colour to one part grey, e.g. red 230 over grey 135 gives 206.
            colour = {static_cast<std::uint8_t>((user.R * 3 + grey) / 4),
                      static_cast<std::uint8_t>((user.G * 3 + grey) / 4),
                      static_cast<std::uint8_t>((user.B * 3 + grey) / 4)};
        }
        picture.Set(static_cast<int>(i % width), static_cast<int>(i / width), colour);
    }
    const Colour bone{255, 255, 255};
    for (const DrawnUser& user : users) {
        for (const auto& [from, to] : bones) {
            // A user's joints are indexed by the joint's enum value; an empty entry is a joint
            // without a position.
            const auto& a = user.Joints[static_cast<std::size_t>(from)];
            const auto& b = user.Joints[static_cast<std::size_t>(to)];
            if (a && b) {
                DrawLine(picture, *a, *b, bone);
            }
        }
        for (const auto& joint : user.Joints) {
            if (joint) {
                // Confident joints are white, doubtful ones dark grey.
                DrawJoint(picture, *joint, joint->Confidence > 0.5f ? Colour{255, 255, 255} : Colour{40, 40, 40});
            }
        }
        if (user.CentreOfMass) {
            DrawCross(picture, *user.CentreOfMass, Colour{0, 0, 0});
        }
    }
    return picture;
}

std::optional<Picture> ImagePicture(const OpenNI::ImageFrame& image) {
    using OpenNI::PixelFormat;
    // Sized from the image, so an unknown format returns before any conversion but after this
    // allocation.
    Picture picture(image.Width(), image.Height());
    const auto grey = [&picture](std::size_t i, std::uint8_t value) {
        picture.Rgb[i * 3] = picture.Rgb[i * 3 + 1] = picture.Rgb[i * 3 + 2] = value;
    };
    switch (image.Format()) {
        case PixelFormat::Rgb24: {
            std::size_t i = 0;
            for (const OpenNI::RgbPixel& pixel : image.Rgb().Pixels()) {
                picture.Rgb[i++] = pixel.Red;
                picture.Rgb[i++] = pixel.Green;
                picture.Rgb[i++] = pixel.Blue;
            }
            return picture;
        }
        case PixelFormat::Grayscale8: {
            const auto pixels = image.As<std::uint8_t>().Pixels();
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                grey(i, pixels[i]);
            }
            return picture;
        }
        case PixelFormat::Grayscale16: {
            const auto pixels = image.As<std::uint16_t>().Pixels();
            // Scaled so the brightest value becomes 255; Farthest keeps the divisor at least 1.
            const std::uint16_t brightest = Farthest(pixels.data(), pixels.size());
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                grey(i, static_cast<std::uint8_t>(pixels[i] * 255u / brightest));
            }
            return picture;
        }
        case PixelFormat::Yuv422: {
            // ITU-R BT.601, the framework's own conversion.
            const auto toRgb = [](int y, int u, int v) {
                const auto clamp = [](double value) {
                    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
                };
                return Colour{clamp(y + 1.402 * (v - 128)), clamp(y - 0.344 * (u - 128) - 0.714 * (v - 128)),
                              clamp(y + 1.772 * (u - 128))};
            };
            // Each pair covers two neighbouring pixels that share U and V, so pair x fills pixels
            // 2x and 2x + 1.
            const auto pairs = image.As<OpenNI::Yuv422Pair>();
            for (std::uint32_t y = 0; y < pairs.Height(); ++y) {
                const auto row = pairs.Row(y);
                for (std::size_t x = 0; x < row.size(); ++x) {
                    const auto& pair = row[x];
                    picture.Set(static_cast<int>(x * 2), static_cast<int>(y), toRgb(pair.Y1, pair.U, pair.V));
                    picture.Set(static_cast<int>(x * 2 + 1), static_cast<int>(y), toRgb(pair.Y2, pair.U, pair.V));
                }
            }
            return picture;
        }
        default:
            return std::nullopt;
    }
}

void WritePng(const std::filesystem::path& path, const Picture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.Width;
    image.height = picture.Height;
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that rows are packed back to back; on failure the image's
    // message holds libpng's reason.
    if (png_image_write_to_file(&image, path.c_str(), 0, picture.Rgb.data(), 0, nullptr) == 0) {
        throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
    }
}

}  // namespace Orvo::Tool

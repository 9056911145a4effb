/*
 * Checks the SHA-256 hash against known digests, with the processor's instructions allowed and
 * with them turned off. The digests come from messages hashed in one call; a second test feeds one
 * message in pieces and expects the digest of the whole, and a third shortens the hex text. In
 * every case the order is the same: make a hash, update it, then ask for the hex.
 */
#include "ai/hash/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace torvalune::studio {
namespace {

// Hashes the message in a single update and returns all 32 bytes as 64 hex digits, which makes it
// the reference for the piecewise test.
std::string digestOf(const std::string& message, bool shaInstructions = true)
{
    Sha256 hash(shaInstructions);
    hash.update(message.data(), message.size());
    return hash.hex(32);
}

TEST(Sha256Test, MatchesPublishedDigests)
{
    struct Row
    {
        std::string message;
        const char* digest;
    };
    // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while
    // 56 needs a second one. The million bytes are exactly 15625 blocks.
    const Row rows[] = {
        // The FIPS 180-4 examples.
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // The padding edges: the length still fits the block (55), spills into a new one (56),
        // and whole blocks (64).
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    // The processor's SHA extensions (where it has them) and the portable rounds.
    for (const bool shaInstructions : {true, false})
        for (const Row& row : rows)
            EXPECT_EQ(digestOf(row.message, shaInstructions), row.digest)
                << row.message.size() << " bytes, SHA instructions " << shaInstructions;
}

TEST(Sha256Test, PiecesOfAnySizeGiveTheSameDigest)
{
    std::string message(1000, '\0');
    // The factor 131 is odd, so the bytes run through all 256 values, zero included, before they
    // repeat.
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string whole = digestOf(message);
    // Sizes on both sides of the 64-byte block leave the buffer partly filled, just full or
    // overrun between calls.
    for (const std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u})
    {
        Sha256 hash;
        // An empty update with a null pointer must leave the digest unchanged.
        hash.update(nullptr, 0);
        for (std::size_t at = 0; at < message.size(); at += piece)
            hash.update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(hash.hex(32), whole) << "pieces of " << piece;
    }
}

TEST(Sha256Test, HexGivesTwoDigitsPerByteUpToTheWholeDigest)
{
    const std::string full = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // n counts bytes, not digits: 8 gives 16 digits. Beyond 32 the text stays at 64 digits.
    for (const std::size_t n : {0u, 8u, 16u, 32u, 33u, 1000u})
    {
        Sha256 hash;
        hash.update("abc", 3);
        EXPECT_EQ(hash.hex(n), full.substr(0, 2 * std::min<std::size_t>(n, 32))) << n;
    }
}

} // namespace
} // namespace torvalune::studio

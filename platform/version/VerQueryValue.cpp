/*
 * Walks a version block in place, following a backslash-separated path down from the root.
 * ReadNode checks a node's bounds before its fields are used, and VerQueryValueA scans the
 * children of the current node for each path part. Nothing is copied, so the returned pointer
 * lives only as long as the block.
 */
#include "platform/version/VersionInfo.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace
{

struct Node
{
    const BYTE* start;
    WORD length;
    WORD valueLength;
    const char* key;
    const BYTE* value;
    const BYTE* children; // first child
    const BYTE* end;
};

// Rounds up to a multiple of 4: 22 becomes 24, and 24 stays 24.
size_t Align4(size_t offset) { return (offset + 3) & ~size_t(3); }

WORD ReadWord(const BYTE* p)
{
    WORD w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// Reads the node at `p`, which must lie within [base, limit). False when it does not fit.
bool ReadNode(const BYTE* base, const BYTE* p, const BYTE* limit, Node* node)
{
    if (limit - p < 2)
        return false;
    node->start = p;
    node->length = ReadWord(p);
    // Six bytes cover the three header words, so the reads below stay inside the node, and a scan
    // over siblings always advances.
    if (node->length < 6 || node->length > limit - p)
        return false;
    node->valueLength = ReadWord(p + 2);
    node->end = p + node->length;
    const char* key = reinterpret_cast<const char*>(p + 6);
    const void* nul = std::memchr(key, '\0', static_cast<size_t>(node->end - (p + 6)));
    if (nul == nullptr)
        return false;
    node->key = key;
    size_t keyEnd = static_cast<size_t>(static_cast<const BYTE*>(nul) + 1 - base);
    // For the root, the key ends at 6 + 16 = 22, so its value starts at 24; 52 value bytes then
    // put the children at 76.
    node->value = base + Align4(keyEnd);
    if (node->value > node->end || node->valueLength > node->end - node->value)
        return false;
    size_t valueEnd = static_cast<size_t>(node->value + node->valueLength - base);
    // A node's length may leave out its trailing padding; clamping then yields an empty child
    // range.
    node->children = std::min(base + Align4(valueEnd), node->end);
    return true;
}

} // namespace

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length)
{
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr)
        return FALSE;
    const BYTE* base = static_cast<const BYTE*>(block);
    Node node;
    // The root's own length bounds everything; positions align relative to the block's start.
    if (!ReadNode(base, base, base + 0xFFFF, &node))
        return FALSE;
    std::string_view path(subBlock);
    while (!path.empty())
    {
        size_t skip = path.find_first_not_of('\\');
        if (skip == std::string_view::npos)
            break;
        path.remove_prefix(skip);
        size_t cut = path.find('\\');
        std::string_view name = path.substr(0, cut);
        path.remove_prefix(cut == std::string_view::npos ? path.size() : cut);
        const BYTE* p = node.children;
        bool found = false;
        while (p < node.end)
        {
            Node child;
            if (!ReadNode(base, p, node.end, &child))
                return FALSE;
            // The name is a slice of the path without its own NUL, hence the separate length
            // check.
            if (std::strlen(child.key) == name.size() &&
                strncasecmp(child.key, name.data(), name.size()) == 0)
            {
                node = child;
                found = true;
                break;
            }
            p = base + Align4(static_cast<size_t>(child.end - base));
        }
        if (!found)
            return FALSE;
    }
    *buffer = const_cast<BYTE*>(node.value);
    *length = node.valueLength;
    return TRUE;
}

// Ordered, growable list of texts; may hold duplicates and empty texts.
#pragma once

#include "platform/text/CString.h"

#include <vector>

class CStringArray
{
public:
    int GetSize() const { return static_cast<int>(m_items.size()); }
    int GetCount() const { return GetSize(); }
    bool IsEmpty() const { return m_items.empty(); }
    const CString& GetAt(int index) const { return m_items.at(static_cast<size_t>(index)); }
    const CString& operator[](int index) const { return GetAt(index); }
    CString& ElementAt(int index) { return m_items.at(static_cast<size_t>(index)); }
    void SetAt(int index, const CString& item) { m_items.at(static_cast<size_t>(index)) = item; }

    // Appends an item and returns its index.
    int Add(const CString& item)
    {
        m_items.push_back(item);
        return GetSize() - 1;
    }
    void RemoveAt(int index)
    {
        m_items.at(static_cast<size_t>(index));
        m_items.erase(m_items.begin() + index);
    }
    void RemoveAll() { m_items.clear(); }
    // Replaces the contents with a copy of `other`.
    void Copy(const CStringArray& other)
    {
        if (&other != this)
            m_items = other.m_items;
    }
    // Appends every item of `other` in order.
    void Append(const CStringArray& other)
    {
        m_items.insert(m_items.end(), other.m_items.begin(), other.m_items.end());
    }

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

    friend bool operator==(const CStringArray& a, const CStringArray& b)
    {
        return a.m_items == b.m_items;
    }

private:
    std::vector<CString> m_items;
};

// Records the message boxes shown while it lives and answers each with a chosen button.
#pragma once

#include "platform/dialogs/MessageBox.h"

#include <string>
#include <vector>

// The constructor installs an answerer that stores a copy of each request and returns the fixed
// button, and the destructor puts back the answerer it replaced, so logs may nest if they end in
// reverse order.
class CMessageBoxLog
{
public:
    explicit CMessageBoxLog(int answer = IDOK)
    {
        m_previous = SetMessageBoxAnswerer(
            [this, answer](const MESSAGEBOX_REQUEST& request)
            {
                m_boxes.push_back(request);
                return answer;
            });
    }
    ~CMessageBoxLog() { SetMessageBoxAnswerer(std::move(m_previous)); }
    // The installed lambda holds this object's address, which a copy would not share.
    CMessageBoxLog(const CMessageBoxLog&) = delete;
    CMessageBoxLog& operator=(const CMessageBoxLog&) = delete;

    const std::vector<MESSAGEBOX_REQUEST>& Boxes() const { return m_boxes; }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& box : m_boxes)
            texts.emplace_back(box.text.GetString());
        return texts;
    }
    void Clear() { m_boxes.clear(); }

private:
    std::vector<MESSAGEBOX_REQUEST> m_boxes;
    MessageBoxAnswerer m_previous;
};

// Prints nginx's reading of request targets as tests/support/nginx/NginxPathReading.h makes it,
// for the end-to-end test that compares it with the reading nginx gives the filter. Each input
// line is "on" or "off" (merge_slashes), a tab and the target in hex; each output line is the
// reading in hex, or "refused".
#include "tests/support/nginx/NginxPathReading.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace
{

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            return 2;
        const auto reading =
            nginx_reading::ServedPath(FromHex(line.substr(tab + 1)), line.substr(0, tab) == "on");
        if (!reading)
        {
            std::cout << "refused\n";
            continue;
        }
        for (unsigned char ch : *reading)
        {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", ch);
            std::cout << hex;
        }
        std::cout << '\n';
    }
    return 0;
}

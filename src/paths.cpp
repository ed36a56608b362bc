#include "paths.hpp"

#include <vector>

namespace tavrin::path {

std::string clean(std::string_view p)
{
    if (p.empty())
        return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".")
            continue;
        if (elem == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!rooted)
                kept.push_back(elem);
            continue;
        }
        kept.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0)
            out += '/';
        out += kept[k];
    }
    return out.empty() ? "." : out;
}

std::string join(std::initializer_list<std::string_view> parts)
{
    std::string joined;
    for (std::string_view part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return joined.empty() ? std::string() : clean(joined);
}

std::string parent(std::string_view p)
{
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p)
{
    if (p.empty())
        return ".";
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    if (p == "/")
        return "/";
    std::size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

} // namespace tavrin::path

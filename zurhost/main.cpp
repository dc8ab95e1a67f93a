// zurhost: the telemetry host that loads the KESTO plug-in.
#include "zurhost/plugin_loader.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Usage(FILE* out) {
    std::fprintf(out, "usage: zurhost [--plugin PATH] info\n");
    return out == stdout ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string pluginPath = DefaultPluginPath();
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plugin" && i + 1 < argc)
            pluginPath = argv[++i];
        else if (a == "--help" || a == "-h")
            return Usage(stdout);
        else if (command.empty())
            command = a;
        else
            return Usage(stderr);
    }
    if (command.empty())
        return Usage(stderr);
    std::string error;
    auto plugin = CPluginLibrary::Load(pluginPath, error);
    if (!plugin) {
        std::fprintf(stderr, "zurhost: %s\n", error.c_str());
        return 3;
    }
    if (command == "info") {
        std::int32_t kind = 0;
        std::string id, description;
        plugin->Entry().GetExtDBInfo(&kind, &id, &description);
        std::printf("kind code:   %d\nidentifier:  %s\ndescription: %s\n", kind, id.c_str(),
                    description.c_str());
        return 0;
    }
    return Usage(stderr);
}

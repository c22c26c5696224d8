#!/bin/sh
# Stand-in for xcrun on systems without Xcode. Answers the agent dry run
# (`xcrun mcpbridge run-agent --dry-run claude`) in the dry run's format, with the agent
# found on PATH and its configuration folder where Xcode keeps it.

if [ "$1" != "mcpbridge" ] || [ "$2" != "run-agent" ] || [ "$3" != "--dry-run" ] || [ -z "$4" ]; then
    echo "xcrun (Ersatz): nur „mcpbridge run-agent --dry-run <agent>“ wird unterstützt" >&2
    exit 64
fi

agent="$4"
program=$(command -v "$agent" 2>/dev/null)
case "$program" in
    /*) ;;
    *)
        printf '%s\n' "xcrun (Ersatz): „$agent“ wurde im PATH nicht gefunden"
        exit 1
        ;;
esac
case "$program" in
    *\'*)
        # The command line knows only single quotes, so a path holding one cannot be written.
        printf '%s\n' "xcrun (Ersatz): der Pfad „$program“ enthält ein Hochkomma"
        exit 1
        ;;
esac

config="$HOME/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig"

# printf, not echo: the shell's echo would turn backslashes in the paths into other characters.
printf '%s\n' "Agent: $agent" "Environment:" "  CLAUDE_CONFIG_DIR=$config" "Full command:" "'$program'"

"""A process and its descendants, read from /proc: the application's tree
includes WebKit's network and web processes (under bubblewrap when sandboxed)."""
import os


def tree(root):
    """The pid and every live descendant."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def program_path(pid):
    """The program a process was started as (its argv[0]), or "" once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0", 1)[0]
    except (FileNotFoundError, ProcessLookupError):
        return ""
    return argv0.decode("utf-8", "replace")


def program(pid):
    """The base name of the program a process runs, or "" once it is gone."""
    return os.path.basename(program_path(pid))


def web_processes(root):
    """The WebKit web processes in the tree of `root`."""
    return [pid for pid in tree(root) if program(pid) == "WebKitWebProcess"]

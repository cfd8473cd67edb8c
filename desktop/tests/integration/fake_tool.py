#!/usr/bin/python3
# Stands in for the scanner and the CAD programs. Records what it was given
# (argv, working folder, open descriptors, where fd 1 points, what the project
# folder held at start) as JSON in $FAKE_RECORD, then acts as $FAKE_MODE says.
# $FAKE_RESULT names the result file (default a.stl for a scanner).
import json, os, shutil, signal, sys, time

# The dental-project file is argv[2] for a scanner, argv[1] for a CAD.
project_file = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--cloud" else sys.argv[1]
folder = os.path.dirname(project_file)

def record():
    path = os.environ.get("FAKE_RECORD")
    if not path:
        return
    fds = sorted(int(n) for n in os.listdir("/proc/self/fd"))
    info = {"pid": os.getpid(), "argv": sys.argv[1:], "cwd": os.getcwd(), "fds": fds,
            "fd1": os.readlink("/proc/self/fd/1"),
            "folder": sorted(os.listdir(folder)) if os.path.isdir(folder) else None}
    with open(path + ".tmp", "w") as f:
        json.dump(info, f)
    os.rename(path + ".tmp", path)

record()
mode = os.environ.get("FAKE_MODE", "exit0")
result = os.path.join(folder, os.environ.get("FAKE_RESULT") or "a.stl")

def write(path, text):
    with open(path, "w") as f:
        f.write(text)

if mode == "rename":
    write(result, "solid a")
    write(os.path.join(folder, "notify.tmp"), result + "\r\n\r\n")
    os.rename(os.path.join(folder, "notify.tmp"), os.path.join(folder, ".notify"))
elif mode == "relative":
    write(result, "solid a")
    write(os.path.join(folder, "notify.tmp"), "a.stl\n")
    os.rename(os.path.join(folder, "notify.tmp"), os.path.join(folder, ".notify"))
elif mode == "not_regular":
    os.makedirs(os.path.join(folder, "d.stl"), exist_ok=True)
    write(os.path.join(folder, "notify.tmp"), "d.stl\n")
    os.rename(os.path.join(folder, "notify.tmp"), os.path.join(folder, ".notify"))
elif mode == "missing_result":
    # One result there, one not written yet, one a folder.
    write(result, "solid a")
    os.makedirs(os.path.join(folder, "d.stl"), exist_ok=True)
    write(os.path.join(folder, "notify.tmp"), "a.stl\nlater.stl\nd.stl\n")
    os.rename(os.path.join(folder, "notify.tmp"), os.path.join(folder, ".notify"))
elif mode == "nul_in_line":
    write(result, "solid a")
    write(os.path.join(folder, "notify.tmp"), "a.stl\0.hidden\n")
    os.rename(os.path.join(folder, "notify.tmp"), os.path.join(folder, ".notify"))
elif mode == "pinned":
    # Keeps to its own folder while a neighbour swaps a link in for its name:
    # opens the name only when it holds the folder, then works through it.
    while True:
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
            break
        except OSError:
            time.sleep(0.001)
    name = os.environ.get("FAKE_RESULT") or "a.stl"
    def put(n, text):
        with open(os.open(n, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o666, dir_fd=fd), "w") as f:
            f.write(text)
    put(name, "solid a")
    put("notify.tmp", name + "\n")
    os.rename("notify.tmp", ".notify", src_dir_fd=fd, dst_dir_fd=fd)
elif mode == "inplace":
    write(os.path.join(folder, ".notify"), result + "\n")
elif mode == "subfolder":
    os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
    write(os.path.join(folder, "sub", "t"), result + "\n")
    os.rename(os.path.join(folder, "sub", "t"), os.path.join(folder, "sub", ".notify"))
elif mode == "upper":
    write(os.path.join(folder, "t"), result + "\n")
    os.rename(os.path.join(folder, "t"), os.path.join(folder, ".NOTIFY"))
elif mode == "rmfolder":
    shutil.rmtree(folder)
elif mode == "never":
    time.sleep(3600)
elif mode in ("exit0", "exit1", "exit255"):
    if mode == "exit0" and os.environ.get("FAKE_RESULT"):
        write(os.path.join(folder, os.environ["FAKE_RESULT"]), "solid r")
    sys.exit(int(mode[4:]))
elif mode == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
elif mode == "fork":
    if os.fork() == 0:
        time.sleep(0.2)
        os._exit(0)
    sys.exit(0)

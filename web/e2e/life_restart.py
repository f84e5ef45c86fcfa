"""Life-cycle scenarios: the program restarted three ways on the same state
folder (EXIT -> RESTART in the window, the tray's Quit and a new launch, a
crash reopened by the crash watcher) and once more while the servers are
away, all in one session ("restarts", as CI runs them; "restart-window",
"restart-tray", "restart-crash" and "restart-servers-down" each alone), and
the servers down, then up ("servers-down"). Each asserts what the game got
(relayed or not, by the address the game server saw) and what the
overview, the title page and the overlay say, and records the seconds until
the game was carried again (figures.txt)."""
import re
import time

import life
from life import RELAYS
from pages import check

CITIES = [r["city"]["en"] for r in RELAYS]
# How long a game may wait to be carried: a sanitizer build on a loaded host
# starting its window, the crash watcher's 10 s countdown included.
CARRIED_LIMIT = 240


def carried(l, label, after=None, limit=CARRIED_LIMIT):
    """Seconds until the game's last two seconds were all relayed (counting
    only datagrams sent after `after`), watching the pages meanwhile."""
    took = l.watch(lambda _: l.game_state(2.0, after).startswith("relayed:"), limit, label, after)
    check(took is not None, "%s: the game is carried again within %d s (now %s)" % (label, limit, l.game_state(2.0, after)))
    return took


def first_start(l):
    """A first start on a fresh state: sign-in, then the game carried."""
    l.start()
    l.sign_in()
    game = l.game()
    if carried(l, "first start") is None:
        return False
    l.figure("first start: the game, begun once signed in with capture on, carried %.1f s after it began"
             % ((game.carried_from(game.began) or time.time()) - game.began))
    return True


def overlay_ping(got):
    return bool(re.search(r"\d+ ms", got.get("overlay", {}).get("overlay-latency", "")))


def pages_tell_carried(l, label, overlay=None):
    """The overview and the title page name the game's relay by its city with
    a ping; the overlay shows a ping when overlay is True (after a restart:
    as it did after the first start). The pages read, or None."""
    def ok():
        got = l.pages()
        playing = [got.get(k, {}).get("now-playing", "") for k in ("overview", "title")]
        return all(any(c in text for c in CITIES) and re.search(r"\d+ ms", text) for text in playing) and \
            (not overlay or overlay_ping(got)) and got
    got = life.until(ok, 180, 1)
    check(got, "%s: the pages tell the game carried: %s" % (label, l.said()))
    return got


WHAT = {"window": "RESTART press", "tray": "Quit", "crash": "crash"}


def restart_carries(l, way, first):
    """One restart on the same state folder, from a carried game: the game
    carried again, the pages naming its relay (the overlay a ping when it
    showed one after the first start), carried for 20 s more, a new socket
    carried too; after a restart from the window also a sign-out and a new
    sign-in."""
    l.shot("%s-1-before" % way)
    times = l.restart(way)
    if not times["shown"]:
        return
    l.shot("%s-2-restarted" % way)
    if carried(l, way, after=times["ended"]) is None:
        l.shot("%s-3-not-carried" % way)
        return
    game = l.games[-1]
    again = game.carried_from(times["ended"]) or time.time()
    l.figure("%s: the game carried again %.1f s after the %s (%.1f s after the old program ended, %.1f s after the "
             "new window showed)" % (way, again - times["trigger"], WHAT[way], again - times["ended"],
                                     again - times["shown"]))
    pages_tell_carried(l, way, overlay_ping(first))
    l.shot("%s-3-carried-again" % way)
    lost = life.until(lambda: not l.game_state(2.0, again).startswith("relayed:"), 20, 0.5)
    check(not lost, "%s: the game stays carried: %s (unanswered datagrams sent %s s after it was carried again)"
          % (way, l.game_state(2.0), ["%.2f" % (t - again) for t in game.unanswered(again)]))
    game.new_socket()
    check(l.wait_game("relayed:", 30, after=time.time()) is not None,
          "%s: a new socket of the game is carried too: %s" % (way, l.game_state(1.0)))
    if way == "window":
        # The restarted program's sign-in page reaches the servers: a
        # sign-out and a new sign-in carry the game again.
        if l.sign_out() and l.sign_in():
            t = time.time()
            check(carried(l, "signed in again", after=t) is not None, "signed in again: the game is carried")


def offline_restart_carries(l, first):
    """A restart (the tray's Quit, then a new launch) while the servers are
    unreachable: the program starts from its offline data onto the
    overview, and once the servers are back the game is carried with
    nothing asked of the player (the relays' service port and measurements
    come from the servers, so the game waits for them)."""
    l.shot("offline-1-before")
    l.servers_down()
    times = l.restart("tray")
    if not times["shown"]:
        l.servers_up()
        return
    # Until the background start has given up on the servers; the outage
    # then lasts 20 s more (its length, not a wait for anything).
    failed = l.watch(lambda got: got.get("route", "").startswith(("#/overview", "#/title/")) and
                     "background start-up failed" in got.get("overview", {}).get("alerts", "").lower(), 120, "offline start")
    check(failed is not None, "offline start: the overview from the offline data tells the servers cannot be reached: %s"
          % l.said())
    time.sleep(20)
    l.shot("offline-2-servers-away")
    l.figure("offline start: while the servers were down the game got %s; the pages: %s"
             % (l.game_state(5.0, times["ended"]), l.said()))
    back = time.time()
    l.servers_up()
    if carried(l, "servers back", after=back) is None:
        l.shot("offline-3-not-carried")
        return
    again = l.games[-1].carried_from(back) or time.time()
    l.figure("restart while the servers were down: the game carried %.1f s after they came back" % (again - back))
    pages_tell_carried(l, "servers back", overlay_ping(first))
    l.shot("offline-3-carried")


def after_first_start(*steps):
    def run(l):
        if not first_start(l):
            return
        first = pages_tell_carried(l, "first start") or {}
        for step in steps:
            step(l, first)
    return run


# One session restarted every way in turn (each restart is a new program on
# the same state folder: what one leaves behind is what the next meets), as
# CTest runs it; each way alone too, for a developer's run.
WAYS = {way: (lambda way: lambda l, first: restart_carries(l, way, first))(way) for way in WHAT}
life.scenario("restarts", window=True)(after_first_start(*WAYS.values(), offline_restart_carries))
for way, step in WAYS.items():
    life.scenario("restart-" + way, window=True)(after_first_start(step))
life.scenario("restart-servers-down", window=True)(after_first_start(offline_restart_carries))


@life.scenario("servers-down")
def servers_down(l):
    """The coordination server and the account API unreachable for a while
    (their TLS front stopped), then back: the relayed game is not cut off,
    the overview tells the link is down, and it comes back by itself."""
    if not first_start(l):
        return
    first = pages_tell_carried(l, "first start") or {}
    up_status = first.get("overview", {}).get("conn-status", "")
    l.shot("1-carried")
    game = l.games[-1]
    down = time.time()
    l.servers_down()
    told = l.watch(lambda got: got.get("overview", {}).get("conn-status", up_status) != up_status, 120, "servers down")
    check(told is not None, "servers down: the overview tells the link is down: %s" % l.said())
    if told is not None:
        l.figure("servers down: the overview's status changed from %r within %.1f s of the servers' going: %s"
                 % (up_status, time.time() - down, l.said()))
    # The relays are up: the game is not cut off meanwhile (20 s more of it).
    lost = life.until(lambda: not l.game_state(2.0).startswith("relayed:"), 20, 0.5)
    check(not lost, "servers down: the game is still relayed: %s" % l.game_state(2.0))
    l.shot("2-servers-down")
    check(game.state(time.time() - down - 0.5, down).startswith("relayed:"),
          "servers down: the game stayed relayed: %s" % game.state(time.time() - down - 0.5, down))
    back = time.time()
    l.servers_up()
    again = l.watch(lambda got: got.get("overview", {}).get("conn-status") == up_status, 180, "servers up")
    check(again is not None, "servers up: the overview's status is %r again: %s" % (up_status, l.said()))
    if again is not None:
        l.figure("servers up: the overview said %r again within %.1f s of the servers' return; the game was relayed "
                 "all the while: %s" % (up_status, time.time() - back, game.state(time.time() - down - 0.5, down)))
    pages_tell_carried(l, "servers up", overlay_ping(first))
    l.shot("3-servers-up")
    game.new_socket()
    check(l.wait_game("relayed:", 30, after=time.time()) is not None,
          "servers up: a new socket of the game is carried: %s" % l.game_state(1.0))


"""Life-cycle scenarios of a game whose relay goes away, and of a profile
switched off and on mid-game, through the program as assembled:

  relay-loss         the only relay in the catalogue stopped, then started
                     again;
  relay-loss-second  the game's relay stopped with a second relay in the
                     catalogue (in the window: the overlay is a window of
                     its own there);
  profile-off-on     the game's profile switched off and on again on its
                     title page while the game plays.

Each asserts what the game got (relayed by which relay, direct, refused: by
the address the game server saw) and what the overview, the title page and
the overlay say meanwhile, and records the seconds until the game is carried
again, or why it is not, in figures.txt beside its screenshots. Waits are for
a condition with a generous limit; no latency is bounded."""
import re
import time

import life
from life import RELAYS, TITLE, PROFILE
from pages import check, go

CITY = {r["name"]: r["city"]["en"] for r in RELAYS}
PING = re.compile(r"\d+ ms")
NO_ANSWER = "No answer from the relay"
# The overview's words for the game's traffic, by state.
TRAFFIC = {"carried": "carried", "reconnecting": "reconnecting: the relay does not answer",
           "refused": "refused: no server can carry it now", "direct": "direct, not through a relay",
           "idle": "on, no game carried now"}
# The tunnel gives a session up after 30 s without anything received; the
# diagnosis then avoids a relay whose service is down for 2 min and checks
# it again 15 s before that ends. Room for a host ten times slower.
GIVE_UP_LIMIT = 300
# How long the pages may show a route that came back before the game's
# datagrams are carried by it.
RECOVERY_LEAD = 5
BACK_LIMIT = 600
# What the program may hold over its count while first carried, once the
# relay is back: workers that start and end on their own.
PROGRAM_THREADS = 4
PROGRAM_FDS = 8


def relay_of(state):
    return state.split(":", 1)[1] if state.startswith("relayed:") else None


def shows_ping(got, overlay=True):
    """A page that shows the game with a latency: the words of the overview
    or the title page, or the overlay's figure (which is the internet's
    while no game is played)."""
    words = [got.get(k, {}).get("now-playing", "") for k in ("overview", "title")]
    if overlay:
        words.append(got.get("overlay", {}).get("overlay-latency", ""))
    return [w for w in words if PING.search(w)]


def traffic(got):
    return got.get("overview", {}).get("capture", "")


def overview_shot(l, name):
    """The overview with the game's traffic and ping in the screenshot."""
    if go(l.p, "/overview", "overview"):
        l.p.js("var e = document.querySelector('[data-testid=capture]'); if (e) e.scrollIntoView({block: 'start'})")
        time.sleep(0.5)
    l.shot(name)


def start_carried(l):
    """Signed in, the game started and carried; its relay's name, or None."""
    l.start()
    l.sign_in()
    game = l.game()
    at = life.until(lambda: game.carried_from(game.began), 240)
    if not check(at, "the game is carried after the start: %s" % l.game_state(2.0)):
        return None
    l.figure("start: the game carried %.1f s after it began" % (at - game.began))
    relay = relay_of(l.game_state(2.0))
    got = life.until(lambda: (lambda g: g if traffic(g) == TRAFFIC["carried"] and len(shows_ping(g)) == 3 else None)(l.pages()),
                     60, 1)
    check(got, "carried: the overview, the title page and the overlay give the game's ping: %s" % l.said())
    return relay


def while_lost(l, since, label, until_cond, limit):
    """Samples the game and the pages until until_cond(state, pages) holds:
    once the pages stopped showing the dead route (no ping anywhere, the
    overview not "carried"), they must not show it again while the game gets
    no answer, but for a route that came back and carries the game's next
    datagrams within RECOVERY_LEAD seconds. The seconds it took and the
    pages' last words, or None."""
    t0, told, last, relapse, early = time.time(), None, None, None, None
    out = None
    while time.time() - t0 < limit:
        # The game over the time the pages took to read, too: what they say
        # may be newer than its last second before the reading.
        began = time.time()
        got = l.pages()
        state = l.game_state(time.time() - began + 1.0, since)
        said = (state, traffic(got), shows_ping(got), got.get("overlay", {}).get("overlay-latency"))
        if said != last:
            l.step("%s +%.1fs: game %s | overview %r | pings shown %s | overlay %r" % ((label, time.time() - t0) + said))
            last = said
        if until_cond(state, got):
            out = (time.time() - t0, got)
            break
        lost = state in ("refused", "unknown") or (state.startswith("mixed") and "relayed" not in state)
        if lost and not shows_ping(got) and traffic(got) != TRAFFIC["carried"]:
            if early is not None and relapse is None:
                relapse = early[:2]  # shown, then gone again with the game still lost
            early = None
            told = told or time.time()
        elif lost and told is not None and relapse is None:
            # A live route the pages show a moment before the game's next
            # datagrams are carried by it is the recovery, seen first.
            early = early or (time.time() - told, said, time.time())
            if time.time() - early[2] > RECOVERY_LEAD:
                relapse = early[:2]
        elif "relayed" in state:
            early = None
        time.sleep(1)
    if early is not None and relapse is None and (out is None or "relayed" not in state):
        relapse = early[:2]
    check(relapse is None, "%s: the pages showed the dead route as live again %s" % (label, relapse))
    return out


@life.scenario("relay-loss")
def relay_loss(l):
    """The only relay goes away and comes back: the game gets nothing until
    the session gives up (30 s without anything received), then is refused
    while the relay is avoided; the pages say so. Back, the relay is carried
    again once the diagnosis' recheck finds it answering."""
    life.CATALOG = dict(life.CATALOG, nodes=RELAYS[:1])
    relay = start_carried(l)
    if relay is None:
        return
    base = l.program_counts()
    killed = time.time()
    l.relay_stop(relay)
    silent = life.until(lambda: (lambda g: g if traffic(g) == TRAFFIC["reconnecting"] else None)(l.pages()), 60, 1)
    check(silent, "the relay stopped: the overview says reconnecting: %s" % l.said())
    if silent:
        l.figure("relay stopped: %.1f s later the overview said \"%s\", the game's ping \"%s\", the overlay \"%s\""
                 % (time.time() - killed, TRAFFIC["reconnecting"], silent["overview"].get("now-playing", ""),
                    silent.get("overlay", {}).get("overlay-latency", "")))
        overview_shot(l, "0-relay-silent")
    told = while_lost(l, killed, "relay stopped",
                      lambda s, g: s == "refused" and traffic(g) == TRAFFIC["refused"] and not shows_ping(g), GIVE_UP_LIMIT)
    if not check(told, "the relay stopped: the game is refused and the pages say so: %s" % l.said()):
        return
    l.figure("relay stopped: the pages said so (\"%s\", \"%s\") and the game was refused %.1f s after the stop"
             % (TRAFFIC["refused"], told[1].get("overlay", {}).get("overlay-latency", ""), told[0]))
    notice = told[1].get("now", {}).get("notices", "") or told[1].get("now", {}).get("alerts", "")
    overview_shot(l, "1-relay-lost")
    back = time.time()
    l.relay_start(relay)
    again = while_lost(l, back, "relay started", lambda s, g: relay_of(s) == relay, BACK_LIMIT)
    if not check(again, "the relay back: the game is carried by it again: %s" % l.game_state(2.0)):
        l.shot("2-not-carried")
        return
    game = l.games[-1]
    at = life.until(lambda: game.carried_from(back), 30) or time.time()
    l.figure("relay back: the game carried again %.1f s after the relay started (%.1f s after it stopped); "
             "meanwhile the overview said \"%s\"%s; the diagnosis had found the relay service down and avoided "
             "it until its recheck" % (at - back, at - killed, TRAFFIC["refused"],
                                       " and the notices %r" % notice if notice else ""))
    got = life.until(lambda: (lambda g: g if len(shows_ping(g)) == 3 and CITY[relay] in g["overview"].get("now-playing", "")
                              else None)(l.pages()), 60, 1)
    check(got, "carried again: the pages give the game's ping through %s: %s" % (CITY[relay], l.said()))
    overview_shot(l, "2-carried-again")
    # The lost session and its retries leave nothing behind: the program
    # holds what it held while first carried (a worker or two aside).
    now = base and life.until(lambda: (lambda c: c if c and c["threads"] <= base["threads"] + PROGRAM_THREADS
                              and c["fds"] <= base["fds"] + PROGRAM_FDS else None)(l.program_counts()), 90, 1)
    last = l.program_counts()
    l.figure("relay back: the program held %s while first carried, %s once carried again" % (base, last))
    check(base and now, "carried again: the program's threads and descriptors are back: %s against %s" % (last, base))


@life.scenario("relay-loss-second", window=True)
def relay_loss_second(l):
    """The game's relay goes away with another relay in the catalogue: the
    session gives up and the game's next flow goes to the other relay."""
    relay = start_carried(l)
    if relay is None:
        return
    other = [r["name"] for r in RELAYS if r["name"] != relay][0]
    killed = time.time()
    l.relay_stop(relay)
    silent = life.until(lambda: (lambda g: g if traffic(g) == TRAFFIC["reconnecting"] else None)(l.pages()), 60, 1)
    check(silent, "the relay stopped: the overview says reconnecting: %s" % l.said())
    if silent:
        overview_shot(l, "0-relay-silent")
    moved = while_lost(l, killed, "relay stopped", lambda s, g: relay_of(s) == other, GIVE_UP_LIMIT)
    if not check(moved, "the game moves to %s: %s" % (other, l.game_state(2.0))):
        l.shot("1-not-moved")
        return
    game = l.games[-1]
    at = life.until(lambda: game.carried_from(killed), 30) or time.time()
    l.figure("relay %s stopped: the game carried through %s %.1f s later (the session gave up after 30 s "
             "without an answer; the diagnosis held %s out of the next choice)" % (relay, other, at - killed, relay))
    got = life.until(lambda: (lambda g: g if len(shows_ping(g)) == 3 and CITY[other] in g["overview"].get("now-playing", "")
                              and CITY[other] in g["title"].get("now-playing", "") else None)(l.pages()), 60, 1)
    check(got, "moved: the overview, the title page and the overlay give the ping through %s: %s" % (CITY[other], l.said()))
    overview_shot(l, "1-moved")
    # It stays there: the next half minute all through the other relay.
    lost = life.until(lambda: relay_of(l.game_state(2.0, at)) != other, 30, 0.5)
    check(not lost, "the game stays on %s: %s" % (other, l.game_state(2.0)))


def switch_profile(l, on):
    """The profile's switch on the title page, as the player flips it."""
    p = l.p
    go(p, "/title/" + TITLE, "title")
    box = p.testid("profile-active-" + PROFILE)
    p.wait("the profile's switch", lambda: p.has(box))
    if bool(p.js("return document.querySelector(%r).checked" % box)) != on:
        p.js("document.querySelector(%r).click()" % box)
    return p.wait("the switch %s" % ("on" if on else "off"),
                  lambda: bool(p.js("return document.querySelector(%r).checked" % box)) == on)


@life.scenario("profile-off-on")
def profile_off_on(l):
    """Off: the game goes direct at once. On again: the running flow keeps
    its route (direct), the title page says so; the game's next socket is
    carried."""
    if start_carried(l) is None:
        return
    off = time.time()
    switch_profile(l, False)
    took = l.wait_game("direct", 60, after=off)
    check(took is not None, "off: the game goes direct: %s" % l.game_state(1.0))
    got = life.until(lambda: (lambda g: g if traffic(g) == TRAFFIC["idle"] and not shows_ping(g, overlay=False)
                              else None)(l.pages()), 30, 1)
    check(got, "off: the pages no longer say carried: %s" % l.said())
    l.figure("profile off: the game went direct %.1f s after the switch; the overview said \"%s\""
             % (-1 if took is None else took, TRAFFIC["idle"]))
    on = time.time()
    switch_profile(l, True)
    # (pages() reads the title page last and stays there.)
    said = life.until(lambda: (lambda g: g if traffic(g) == TRAFFIC["direct"] and l.p.has(l.p.testid("opened-before"))
                               else None)(l.pages()), 30, 1)
    check(said, "on: the overview says direct and the title page says the open connection stays direct: %s" % l.said())
    # The running flow keeps its route, as long as it is watched.
    stayed = life.until(lambda: not l.game_state(1.0, on).startswith("direct"), 15, 0.5)
    check(not stayed, "on: the running flow stays direct: %s" % l.game_state(1.0))
    l.p.js("var e = document.querySelector('[data-testid=opened-before]'); if (e) e.scrollIntoView({block: 'center'})")
    time.sleep(0.5)
    l.shot("1-on-direct")
    l.games[-1].new_socket()
    socket_at = time.time()
    took = l.wait_game("relayed:", 60, after=socket_at)
    check(took is not None, "on: the game's new socket is carried: %s" % l.game_state(1.0))
    l.figure("profile on: the running flow stayed direct (a running flow keeps its route; the title page said so); "
             "the game's new socket was carried %.1f s after it opened" % (took or -1))
    got = life.until(lambda: (lambda g: g if traffic(g) == TRAFFIC["carried"] and len(shows_ping(g)) == 3 else None)(l.pages()),
                     60, 1)
    check(got, "on: the pages give the game's ping again: %s" % l.said())
    l.shot("2-carried")

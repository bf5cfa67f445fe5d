#!/usr/bin/env python3
"""Reads an Anki package the way an importer does, with nothing but Python's zipfile and
sqlite3, and compares it with what the deck holds.

usage: anki_reader.py PACKAGE.apkg EXPECTED.json

EXPECTED: {"deckName", "notes": [{"guid", "model", "fields", "tags", "cards": [[ord, type,
queue, due, ivl, factor, reps], ...]}, ...] in note order, "media": {name: base64 bytes}}.
Exits 0 when everything matches, 1 with the differences on standard output otherwise.
"""
import base64
import json
import os
import sqlite3
import sys
import tempfile
import zipfile

problems = []


def check(what, got, want):
    if got != want:
        problems.append(f"{what}: got {got!r}, want {want!r}")


def main(package, expected_path):
    with open(expected_path, encoding="utf-8") as f:
        want = json.load(f)

    with zipfile.ZipFile(package) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        media = json.loads(z.read("media").decode("utf-8"))
        numbered = [str(n) for n in range(len(media))]
        check("entries", names, ["collection.anki2", "media"] + numbered)
        for i in infos:
            check(f"compression of {i.filename}", i.compress_type, zipfile.ZIP_DEFLATED)
        check("media names", sorted(media.values()), sorted(want["media"].keys()))
        for number, name in media.items():
            if name in want["media"]:
                check(f"media {name}", z.read(number), base64.b64decode(want["media"][name]))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "collection.anki2")
            with open(path, "wb") as out:
                out.write(z.read("collection.anki2"))
            read_collection(path, want)


def read_collection(path, want):
    db = sqlite3.connect(path)
    ver, crt, models, decks, dconf = db.execute("SELECT ver, crt, models, decks, dconf FROM col").fetchone()
    check("collection version", ver, 11)
    models = json.loads(models)
    decks = json.loads(decks)
    json.loads(dconf)
    check("deck names", [d["name"] for d in decks.values()], [want["deckName"]])
    deck_id = int(next(iter(decks)))
    model_names = {int(mid): m["name"] for mid, m in models.items()}
    field_names = {int(mid): [f["name"] for f in m["flds"]] for mid, m in models.items()}

    notes = db.execute("SELECT id, guid, mid, flds, tags, sfld, csum FROM notes ORDER BY id").fetchall()
    check("note count", len(notes), len(want["notes"]))
    for (nid, guid, mid, flds, tags, sfld, csum), w in zip(notes, want["notes"]):
        check(f"note {w['guid']} guid", guid, w["guid"])
        check(f"note {guid} model", model_names.get(mid), w["model"])
        fields = flds.split("\x1f")
        check(f"note {guid} field count", len(fields), len(field_names.get(mid, [])))
        check(f"note {guid} fields", fields, w["fields"])
        check(f"note {guid} tags", tags.split(), w["tags"].split())
        cards = db.execute(
            "SELECT ord, type, queue, due, ivl, factor, reps, did FROM cards WHERE nid = ? ORDER BY ord", (nid,)
        ).fetchall()
        check(f"note {guid} cards", [list(c[:7]) for c in cards], w["cards"])
        for c in cards:
            check(f"note {guid} card deck", c[7], deck_id)
    orphans = db.execute("SELECT count(*) FROM cards WHERE nid NOT IN (SELECT id FROM notes)").fetchone()[0]
    check("cards without a note", orphans, 0)
    check("integrity", db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
    db.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2])
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)

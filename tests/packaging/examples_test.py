"""The example configurations of examples/: together they use every key of
a configuration document (the keys of the document and of its sections, as
the OpenAPI description of /configure gives them, from the configuration's
record binding), the README explains each one, and each one starts a
simulator with no error."""

import glob
import json
import os
import re
import unittest

from simulator import DOCS_DIR, SOURCE_DIR, Simulator, main

EXAMPLES = sorted(glob.glob(os.path.join(SOURCE_DIR, "examples", "*.json")))
# Records of the store that sections hold: their keys are the store's, not
# the configuration's.
STORE_RECORDS = {"License", "User"}


def load(path):
    with open(path) as f:
        return json.load(f)


class Schemas:
    def __init__(self):
        self.records = load(os.path.join(DOCS_DIR, "openapi.json"))["components"]["schemas"]

    def record(self, schema):
        """(name, record schema) a schema refers to, through lists too."""
        while schema.get("type") == "array":
            schema = schema.get("items", {})
        ref = schema.get("$ref", "")
        name = ref.rsplit("/", 1)[-1]
        return (name, self.records[name]) if ref else (None, None)

    def keys(self, name="Configuration"):
        """Every (record, key) of the configuration and its sections."""
        found = set()
        for key, member in self.records[name]["properties"].items():
            found.add((name, key))
            inner, _ = self.record(member)
            if inner and inner not in STORE_RECORDS:
                found |= self.keys(inner)
        return found

    def used(self, value, schema):
        """The (record, key) pairs a document uses."""
        name, record = self.record(schema)
        if isinstance(value, list):
            return set().union(*[self.used(v, schema) for v in value]) if value else set()
        if not record or not isinstance(value, dict) or name in STORE_RECORDS:
            return set()
        found = set()
        for key, member in value.items():
            if key in record["properties"]:
                found.add((name, key))
                found |= self.used(member, record["properties"][key])
        return found


class ExamplesTest(unittest.TestCase):
    def test_every_configuration_key_is_used(self):
        schemas = Schemas()
        used = set().union(*[schemas.used(load(path), {"$ref": "#/Configuration"})
                             for path in EXAMPLES])
        self.assertGreater(len(schemas.keys()), 25)
        self.assertEqual(schemas.keys() - used, set())

    def test_the_readme_explains_each(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        section = readme[readme.index("## Example configurations"):]
        section = section[:section.find("\n## ", 1)]
        for path in EXAMPLES:
            name = os.path.basename(path)
            with self.subTest(example=name):
                self.assertRegex(section, rf"\n    kelvox start [^\n]*{re.escape(name)} +# \w")

    def test_each_starts_a_simulator(self):
        self.assertGreaterEqual(len(EXAMPLES), 5)
        for path in EXAMPLES:
            with self.subTest(example=os.path.basename(path)), \
                    Simulator(["-debug=false", path]) as sim:
                self.assertTrue(sim.ready(), sim.output())
                self.assertEqual(sim.request("/stop")[0], 200)
                self.assertEqual(sim.process.wait(60), 0, sim.output())
                for section in load(path):
                    self.assertIn(f'"{section}":', sim.output())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent checks of the built-in work-parameter document: its byte form and
its counts, counted here with xml.etree (not with the program's parser).

    check_builtin_document.py DOCUMENT
    check_builtin_document.py DOCUMENT --generator GEN.py   (also: regenerates and compares)
"""

import base64
import re
import struct
import subprocess
import sys
import tempfile
import os
import unittest
import xml.etree.ElementTree as ET
import zlib

DOC_PATH = None
GENERATOR = None

WORK_TYPES = [
    # ShortName, E, A, C, G, numeric, enumerative, textual, materials
    ("Coping", 1, 0, 1, 1, 21, 3, 4, 21),
    ("BarPillar", 1, 0, 1, 1, 17, 0, 4, 9),
    ("AnatomicCrown", 1, 0, 1, 1, 20, 3, 4, 21),
    ("OffsetCoping", 0, 0, 1, 1, 19, 0, 4, 21),
    ("OverpressCrown", 1, 0, 1, 1, 23, 2, 4, 22),
    ("ReducedPontic", 1, 1, 1, 1, 10, 3, 3, 21),
    ("BarSegment", 1, 1, 1, 1, 5, 0, 3, 9),
    ("AnatomicPontic", 1, 1, 1, 1, 8, 3, 3, 21),
    ("Attachment", 1, 0, 0, 0, 4, 0, 2, 18),
    ("OverpressPontic", 1, 1, 1, 1, 12, 2, 3, 21),
    ("AnatomicInlay", 1, 0, 1, 0, 19, 0, 2, 21),
    ("Veneer", 1, 0, 1, 0, 18, 0, 2, 15),
    ("OffsetInlay", 0, 0, 1, 0, 18, 0, 2, 21),
    ("PrimaryTelescope", 1, 0, 1, 1, 24, 1, 4, 17),
    ("AnatomicWaxup", 0, 0, 1, 1, 19, 1, 5, 22),
    ("ReducedWaxup", 0, 0, 1, 1, 20, 1, 5, 22),
    ("MissingTooth", 1, 0, 0, 0, 0, 0, 1, 1),
    ("HealthyTooth", 1, 0, 0, 0, 0, 1, 1, 1),
    ("Antagonist", 1, 0, 0, 0, 0, 1, 1, 1),
    ("BiteSplint", 1, 0, 0, 0, 11, 1, 1, 3),
    ("WaxupPontic", 1, 0, 1, 1, 8, 2, 4, 22),
    ("ProvisionalCrown", 1, 0, 1, 1, 9, 0, 3, 6),
    ("ProvisionalPontic", 1, 1, 1, 1, 4, 0, 3, 5),
    ("ProstheticTooth", 1, 1, 1, 0, 16, 7, 6, 6),
    ("PartialFramework", 1, 0, 1, 0, 21, 2, 6, 2),
    ("OffsetSubstructure", 1, 0, 0, 0, 16, 0, 3, 8),
    ("MockupTooth", 1, 1, 1, 1, 10, 2, 2, 15),
    ("SecondaryTelescope", 1, 0, 1, 1, 22, 2, 3, 14),
]
PICTURES = ["PRINT_BASE.png", "PRINT_BASE_TEETH.png", "MILL_BASE.png", "MILL_BASE_TRIM_TEETH.png",
            "MILL_BASE_TEETH.png", "PRINT_BASE_MILL_TEETH.png", "BITE_AD.png", "ZI.png", "NVZIRSTML.png",
            "PMMA.png", "WAX.png", "NP.png", "NP_L.png", "PARTIAL_AD.png", "PROV_AD.png", "LS2.png", "LS1.png",
            "COMP.png", "PEEK.png", "SingleUnit.png", "GCER.png", "FSP.png", "TI.png"]
# Material identifiers and abutment names that the design flow looks up.
DESIGN_MATERIALS = ["ZI", "LS2", "NVZIRSTML", "Zirkon HT", "Ivoclar Prime ML", "Vita Enamic",
                    "Ambarino High-Class", "NP", "TI", "CoCr SLM fine", "CoCr SLM raw", "PEEK", "PMMA",
                    "NVPMMATELIO", "Norvik PMMA Multilayer", "PMMA Color", "WAX", "Polycarbonat", "PINK_AD",
                    "PINK_AD_TEETH_AD", "PINKPMMA", "PINKPMMA_TEETH_TRIM", "PINKPMMA_TEETH_MILL", "Healthy", "None"]
ABUTMENTS = ["Norvik Zirkon/verklebt", "Norvik Zirkon/ nicht verklebt"]


def load():
    with open(DOC_PATH, "rb") as fh:
        return fh.read()


class Form(unittest.TestCase):
    def setUp(self):
        self.data = load()

    def test_length_bom_declaration_line_ends(self):
        d = self.data
        self.assertEqual(len(d), 839271)
        self.assertTrue(d.startswith(b"\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WorkParameterDB>"))
        self.assertNotIn(b"\r", d)
        self.assertTrue(d.endswith(b"</WorkParameterDB>"))
        text = d.decode("utf-8")
        non_ascii = {c for c in text[1:] if ord(c) > 127}
        self.assertEqual(non_ascii, {"°", "²"})
        for bad in ("<!--", "<![CDATA[", "&", "<!DOCTYPE"):
            self.assertNotIn(bad, text)

    def test_indentation(self):
        lines = self.data.decode("utf-8").split("\n")[1:]
        depth = 0
        in_sort = False
        for n, line in enumerate(lines, 2):
            if in_sort:
                if line.strip().startswith("</MaterialSortOrderRaw>"):
                    in_sort = False
                    depth -= 1
                    self.assertEqual(line, "  " * depth + "</MaterialSortOrderRaw>", n)
                    continue
                self.assertRegex(line, r"^\t\t[^\s].*[^\s]$|^\t\t[^\s]$", n)
                continue
            stripped = line.lstrip(" ")
            closing = stripped.startswith("</")
            if closing:
                depth -= 1
            self.assertEqual(len(line) - len(stripped), 2 * depth, f"line {n}: {line[:60]}")
            if stripped.startswith("<MaterialSortOrderRaw>"):
                self.assertEqual(stripped, "<MaterialSortOrderRaw>")
                in_sort = True
                depth += 1
                continue
            if not closing and not stripped.endswith("/>") and "</" not in stripped:
                depth += 1
        self.assertEqual(depth, 0)

    def test_element_totals(self):
        text = self.data.decode("utf-8")
        root = ET.fromstring(self.data)
        self.assertEqual(sum(1 for _ in root.iter()), 10222)
        self.assertEqual(len(re.findall(r"<[^<>]*/>", text)), 375)

        def depth(e, d=1):
            return max([d] + [depth(c, d + 1) for c in e])
        self.assertEqual(depth(root), 10)
        self.assertTrue(all(len(e.attrib) <= 1 for e in root.iter()))
        texts = [(e.text or "").strip() for e in root.iter()]
        longest = max(texts, key=len)
        self.assertEqual(len(longest), 12928)


class Counts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = ET.fromstring(load())

    def test_top_level(self):
        r = self.root
        self.assertEqual([c.tag for c in r], ["Name", "Materials", "WorkTypes", "TreatmentParameterList"])
        self.assertEqual(r.findtext("Name"), "Norvik")
        m = r.find("Materials")
        self.assertEqual([c.tag for c in m], ["MaterialSortOrderRaw", "MaterialProperties", "MaterialList",
                                              "MaterialListLayout", "MaterialImages"])
        self.assertEqual(len(m.findall("MaterialList/Material")), 36)
        self.assertEqual([e.text for e in m.findall("MaterialProperties/MaterialProperty/ShortName")], ["Color"])
        lay = m.find("MaterialListLayout")
        self.assertEqual((lay.findtext("Columns"), lay.findtext("RowHeight"), lay.findtext("ShowMaterialName")),
                         ("2", "135", "true"))
        sort = [s.strip() for s in m.findtext("MaterialSortOrderRaw").strip().split("\n")]
        self.assertEqual(sort, [x.findtext("ShortName") for x in m.findall("MaterialList/Material")])
        np = r.find("WorkTypes/NumericParameters")
        tags = [c.tag for c in np]
        self.assertEqual(tags, ["NumericParameterEnumerative"] * 14 + ["NumericParameter"] * 73)
        self.assertEqual(len(r.findall("WorkTypes/TextualParameters/TextualParameter")), 12)
        self.assertEqual(len(r.findall("WorkTypes/WorkTypeList/WorkType")), 28)
        self.assertEqual(len(r.findall("TreatmentParameterList/TreatmentParameter")), 2)

    def test_work_type_table(self):
        wts = self.root.findall("WorkTypes/WorkTypeList/WorkType")
        orders = set()
        for wt, row in zip(wts, WORK_TYPES):
            name, e, a, c, g, n_num, n_enum, n_txt, n_mat = row
            with self.subTest(work_type=name):
                self.assertEqual(wt.findtext("ShortName"), name)
                flags = [wt.findtext(k) for k in ("ExcludeInMultiDieMode", "AutoConnector", "ConnectorPossible",
                                                   "SeparateGingivaScanPossible")]
                self.assertEqual(flags, [("true" if v else "false") for v in (e, a, c, g)])
                self.assertEqual(wt.findtext("RequiresAdvancedModule"), "false")
                self.assertEqual(wt.findtext("ImplantPossible"), "false")
                self.assertEqual(len(wt.findall("WorkTypeNumericParameters/WorkTypeNumericParameter")), n_num)
                self.assertEqual(len(wt.findall("WorkTypeNumericParameters/WorkTypeNumericParameterEnumerative")),
                                 n_enum)
                self.assertEqual(len(wt.findall("WorkTypeTextualParameters/WorkTypeTextualParameter")), n_txt)
                self.assertEqual(len(wt.findall("MaterialList/Material")), n_mat)
                extra = [ch.tag for ch in wt if ch.tag == "ConnectorCanConnectThrough"]
                self.assertEqual(extra, ["ConnectorCanConnectThrough"] if name == "MissingTooth" else [])
                self.assertEqual(wt.find("WorkTypeNumericParameters") is None, name == "MissingTooth")
                orders.add(tuple(ch.tag for ch in wt))
        self.assertEqual(len(orders), 10)

    def test_override_totals(self):
        r = self.root
        wl = r.find("WorkTypes/WorkTypeList")
        wtnp = wl.findall("WorkType/WorkTypeNumericParameters/WorkTypeNumericParameter")
        self.assertEqual(len(wtnp), 374)
        self.assertEqual(sum(1 for x in wtnp if len(x) == 0), 317)
        self.assertEqual([sum(1 for x in wtnp if x.find(k) is not None) for k in ("Value", "MinValue", "MaxValue")],
                         [50, 6, 9])
        wtnpe = wl.findall("WorkType/WorkTypeNumericParameters/WorkTypeNumericParameterEnumerative")
        self.assertEqual(len(wtnpe), 37)
        self.assertEqual(sum(1 for x in wtnpe if x.find("DefaultValue") is not None), 3)
        entries = wl.findall("WorkType/MaterialList/Material")
        self.assertEqual(len(entries), 386)
        self.assertEqual(sum(1 for x in entries if x.find("MaterialNumericParameters") is not None), 382)
        self.assertEqual(sum(1 for x in entries if x.find("MaterialTextualParameters") is not None), 280)
        bare = [wt.findtext("ShortName") for wt in wl.findall("WorkType")
                for m in wt.findall("MaterialList/Material") if len(m) == 0]
        self.assertEqual(sorted(bare), sorted(["MissingTooth", "HealthyTooth", "Antagonist", "SecondaryTelescope"]))
        shapes = {}
        for m in entries:
            mnps = m.find("MaterialNumericParameters")
            if mnps is not None:
                key = tuple(dict.fromkeys(c.tag for c in mnps))
                shapes[key] = shapes.get(key, 0) + 1
        self.assertEqual(shapes, {("MaterialNumericParameter",): 375,
                                  ("MaterialNumericParameter", "MaterialNumericParameterEnumerative"): 6,
                                  ("MaterialNumericParameterEnumerative",): 1})
        mnp = wl.findall("WorkType/MaterialList/Material/MaterialNumericParameters/MaterialNumericParameter")
        self.assertEqual(len(mnp), 2178)
        combos = {}
        for x in mnp:
            key = "+".join(c.tag for c in x)
            combos[key] = combos.get(key, 0) + 1
        self.assertEqual(combos, {"Value": 2045, "MinValue+Value": 54, "Value+MinValue": 11,
                                  "MaxValue+MinValue+Value": 27, "MaxValue+Value": 24, "Value+MaxValue": 6,
                                  "MaxValue": 11})
        self.assertEqual(len({x.get("ParamId") for x in mnp}), 34)
        vals = [float(x.findtext("Value")) for x in mnp if x.find("Value") is not None]
        mins = [float(x.findtext("MinValue")) for x in mnp if x.find("MinValue") is not None]
        maxs = [float(x.findtext("MaxValue")) for x in mnp if x.find("MaxValue") is not None]
        self.assertEqual((min(vals), max(vals)), (-1, 65))
        self.assertEqual((min(mins), max(mins)), (-0.05, 4))
        self.assertEqual((min(maxs), max(maxs)), (0.1, 2))
        for x in mnp:
            for c in x:
                self.assertRegex(c.text, r"^-?\d+(\.\d{1,16})?$")
        self.assertEqual(sum(1 for x in mnp for c in x if c.text == "0.0700000000000001"), 19)
        mnpe = wl.findall("WorkType/MaterialList/Material/MaterialNumericParameters/MaterialNumericParameterEnumerative")
        self.assertEqual(len(mnpe), 16)
        self.assertEqual(len({x.get("ParamId") for x in mnpe}), 6)
        ev = [int(x.findtext("DefaultValue")) for x in mnpe]
        self.assertEqual((min(ev), max(ev)), (-1, 3))
        mtp = wl.findall("WorkType/MaterialList/Material/MaterialTextualParameters/MaterialTextualParameter")
        self.assertEqual(len(mtp), 931)
        self.assertEqual(len({x.get("ParamId") for x in mtp}), 10)
        self.assertEqual(sum(1 for x in mtp if x.findtext("Value") == "false"), 477)
        self.assertEqual(sum(1 for x in mtp if x.findtext("Value") == "true"), 52)
        self.assertEqual(len(wl.findall("WorkType/WorkTypeTextualParameters/WorkTypeTextualParameter")), 88)

    def test_parameter_definitions(self):
        np = self.root.find("WorkTypes/NumericParameters")
        nums = np.findall("NumericParameter")
        self.assertEqual(sum(1 for p in nums if p.findtext("HiddenFromUser") == "true"), 20)
        self.assertEqual(sum(1 for p in nums if p.findtext("AdvancedParameter") == "true"), 39)
        self.assertEqual(sum(1 for p in nums if p.findtext("ExcludeInMultiDieMode") == "true"), 13)
        units = {}
        for p in nums:
            tags = [c.tag for c in p if c.tag != "ExcludeInMultiDieMode"]
            self.assertEqual(tags, ["ShortName", "HiddenFromUser", "AdvancedParameter", "DefaultValue", "MinValue",
                                    "MaxValue", "StepSize", "Unit"])
            d, lo, hi, st = (float(p.findtext(k)) for k in ("DefaultValue", "MinValue", "MaxValue", "StepSize"))
            self.assertTrue(lo <= d <= hi, p.findtext("ShortName"))
            u = p.findtext("Unit") or ""
            units[u] = units.get(u, 0) + 1
        self.assertEqual(units, {"mm": 57, "°": 5, "mm²": 1, "": 10})
        rng = lambda k: (min(float(p.findtext(k)) for p in nums), max(float(p.findtext(k)) for p in nums))
        self.assertEqual(rng("DefaultValue"), (0, 9))
        self.assertEqual(rng("MinValue"), (-30, 4))
        self.assertEqual(rng("MaxValue"), (0.1, 90))
        self.assertEqual(rng("StepSize"), (0.001, 1))
        enums = np.findall("NumericParameterEnumerative")
        for e in enums:
            values = [int(v.text) for v in e.findall("PossibleValues/Value")]
            self.assertIn(int(e.findtext("DefaultValue")), values)
            self.assertTrue(all(v.get("Keyword") for v in e.findall("PossibleValues/Value")))
        tps = self.root.findall("WorkTypes/TextualParameters/TextualParameter")
        self.assertEqual(sum(len(t.findall("TextualParameterValues/Values/Value")) for t in tps), 62)
        self.assertEqual(sum(len(t.findall("DependentParameterList")) for t in tps), 10)
        self.assertEqual(sum(1 for t in tps for d in t.findall("DependentParameterList") if len(d) == 0), 9)
        for t in tps:
            vals = [v.text for v in t.findall("TextualParameterValues/Values/Value")]
            self.assertIn(t.findtext("DefaultValue"), vals)
            names = {r.get("RestrictionName") for r in t.findall("TextualParameterValues/MaterialRestrictionList/"
                                                                 "MaterialRestriction")}
            for v in t.findall("TextualParameterValues/Values/Value"):
                if v.get("MaterialRestrictionName") is not None:
                    self.assertIn(v.get("MaterialRestrictionName"), names)
        restr = self.root.findall("WorkTypes/TextualParameters/TextualParameter/TextualParameterValues/"
                                  "MaterialRestrictionList/MaterialRestriction")
        self.assertEqual(len(restr), 11)
        allowed = [a.text for r in restr for a in r.findall("AllowedMaterial")]
        self.assertEqual(len(allowed), 108)
        sizes = [len(r.findall("AllowedMaterial")) for r in restr]
        self.assertEqual((min(sizes), max(sizes)), (3, 15))
        glob = {m.findtext("ShortName") for m in self.root.findall("Materials/MaterialList/Material")}
        self.assertEqual(sum(1 for a in allowed if a in glob), 92)
        implant = next(t for t in tps if t.findtext("ShortName") == "ImplantType")
        deps = implant.findall("DependentParameterList/DependentTextualParameter")
        self.assertEqual([d.findtext("ShortName") for d in deps], ["MaterialAbutment", "ScanAbutmentScan"])
        groups = deps[0].findall("ValueGroup")
        self.assertEqual([g.get("valueId") for g in groups], ["CustomAbutment", "CustomAbutmentManual"])
        for g in groups:
            names = [v.text for v in g.findall("Value")]
            self.assertEqual(len(names), 5)
            for a in ABUTMENTS:
                self.assertIn(a, names)
        self.assertEqual(deps[1].findtext("HiddenFromUser"), "true")
        self.assertEqual([g.get("valueId") for g in deps[1].findall("ValueGroup")],
                         ["CustomAbutment", "None", "WithoutAbutment", "CustomAbutmentManual",
                          "WithoutAbutmentManual"])

    def test_treatment_parameters(self):
        tps = self.root.findall("TreatmentParameterList/TreatmentParameter")
        self.assertEqual([t.findtext("ShortName") for t in tps], ["ToothColor", "AntagonistType"])
        counts = [len(t.findall("TreatmentParameterValues/TreatmentParameterCategory/Values/Value")) for t in tps]
        self.assertEqual(counts, [17, 14])
        self.assertEqual(tps[0].findtext("DefaultValueOnBothJaws"), "---")
        self.assertIsNone(tps[1].find("DefaultValueOnBothJaws"))
        marked = [v.text for v in tps[1].findall("TreatmentParameterValues/TreatmentParameterCategory/Values/Value")
                  if v.get("disabledOnSingleJaw") == "true"]
        self.assertEqual(len(marked), 12)
        self.assertEqual((marked[0], marked[-1]), ("RegisteredJaws", "ArticulatorPlanegg"))

    def test_global_materials(self):
        mats = self.root.findall("Materials/MaterialList/Material")
        names = [m.findtext("ShortName") for m in mats]
        self.assertEqual(len(set(names)), 36)
        for n in DESIGN_MATERIALS:
            self.assertIn(n, names)
        self.assertEqual(sum(1 for m in mats if m.find("ImageName") is not None), 33)
        self.assertEqual(sum(1 for m in mats if m.findtext("ImageName") == "exoImage|pmma"), 2)
        self.assertEqual(sum(1 for m in mats if m.find("DisplayName") is not None), 5)
        self.assertEqual(sum(1 for m in mats if m.findtext("NoBridgeConnectors") == "true"), 4)
        cmn = [m.find("CompatibleMaterialNames") for m in mats if m.find("CompatibleMaterialNames") is not None]
        self.assertEqual(len(cmn), 33)
        self.assertTrue(all(len(c.findall("MaterialId")) == 1 for c in cmn))
        ids = [c.findtext("MaterialId") or "" for c in cmn]
        self.assertEqual(ids.count(""), 1)
        self.assertTrue(all(i in names for i in ids if i))
        params = [m.find("MaterialParameters/MaterialParameter") for m in mats
                  if m.find("MaterialParameters/MaterialParameter") is not None]
        self.assertEqual(len(params), 17)
        self.assertTrue(all(p.get("MatPropId") == "Color" for p in params))
        plain = [p for p in params if p.find("MaterialParameterValues/Values") is not None]
        self.assertEqual(len(plain), 6)
        cats = [c for p in params for c in p.findall("MaterialParameterValues/MaterialParameterCategory")]
        self.assertEqual(len(cats), 43)
        self.assertEqual(sum(1 for p in params if p.find("MaterialParameterValues/MaterialParameterCategory")
                             is not None), 11)
        self.assertEqual(sum(1 for c in cats if not c.findtext("ShortName")), 11)
        self.assertTrue(all((c.findtext("ShortName") or "") in ("A", "B", "C", "D", "OM", "") for c in cats))
        self.assertEqual(sum(len(c.findall("Values/Value")) for c in cats), 147)
        self.assertEqual(sum(len(p.findall("MaterialParameterValues/Values/Value")) for p in plain), 46)
        for p in params:
            all_values = [v.text for v in p.iter("Value")]
            self.assertIn(p.findtext("DefaultValue"), all_values)

    def test_references_resolve(self):
        r = self.root
        num = [p.findtext("ShortName") for p in r.findall("WorkTypes/NumericParameters/NumericParameter")]
        enum = [p.findtext("ShortName") for p in r.findall("WorkTypes/NumericParameters/NumericParameterEnumerative")]
        txt = {p.findtext("ShortName"): p for p in r.findall("WorkTypes/TextualParameters/TextualParameter")}
        mats = [m.findtext("ShortName") for m in r.findall("Materials/MaterialList/Material")]
        pics = [i.findtext("Name") for i in r.findall("Materials/MaterialImages/MaterialImage")]
        for names in (num, enum, list(txt), mats, pics):
            self.assertEqual(len(names), len(set(names)))
        self.assertEqual(pics, PICTURES)
        for m in r.findall("Materials/MaterialList/Material"):
            img = m.findtext("ImageName")
            if img is not None and img != "exoImage|pmma":
                self.assertIn(img, pics)
        for wt in r.findall("WorkTypes/WorkTypeList/WorkType"):
            own_num = [x.get("ParamId") for x in wt.findall("WorkTypeNumericParameters/WorkTypeNumericParameter")]
            own_enum = [x.get("ParamId") for x in
                        wt.findall("WorkTypeNumericParameters/WorkTypeNumericParameterEnumerative")]
            own_txt = [x.get("ParamId") for x in wt.findall("WorkTypeTextualParameters/WorkTypeTextualParameter")]
            self.assertTrue(set(own_num) <= set(num) and set(own_enum) <= set(enum) and set(own_txt) <= set(txt))
            for m in wt.findall("MaterialList/Material"):
                self.assertIn(m.get("Id"), mats)
                mn = [x.get("ParamId") for x in m.findall("MaterialNumericParameters/MaterialNumericParameter")]
                self.assertEqual(len(mn), len(set(mn)))
                self.assertTrue(set(mn) <= set(own_num), (wt.findtext("ShortName"), m.get("Id")))
                me = [x.get("ParamId") for x in m.findall("MaterialNumericParameters/MaterialNumericParameterEnumerative")]
                self.assertTrue(set(me) <= set(own_enum))
                for x in m.findall("MaterialTextualParameters/MaterialTextualParameter"):
                    self.assertIn(x.get("ParamId"), own_txt)
                    allowed = [v.text for v in txt[x.get("ParamId")].findall("TextualParameterValues/Values/Value")]
                    self.assertIn(x.findtext("Value"), allowed)
            for x in wt.findall("WorkTypeTextualParameters/WorkTypeTextualParameter"):
                allowed = [v.text for v in txt[x.get("ParamId")].findall("TextualParameterValues/Values/Value")]
                self.assertIn(x.findtext("Value"), allowed)

    def test_values_in_range(self):
        r = self.root
        defs = {p.findtext("ShortName"): p for p in r.findall("WorkTypes/NumericParameters/NumericParameter")}
        enums = {p.findtext("ShortName"): [int(v.text) for v in p.findall("PossibleValues/Value")]
                 for p in r.findall("WorkTypes/NumericParameters/NumericParameterEnumerative")}
        for wt in r.findall("WorkTypes/WorkTypeList/WorkType"):
            eff = {}
            for x in wt.findall("WorkTypeNumericParameters/WorkTypeNumericParameter"):
                d = defs[x.get("ParamId")]
                lo = float(x.findtext("MinValue") or d.findtext("MinValue"))
                hi = float(x.findtext("MaxValue") or d.findtext("MaxValue"))
                v = float(x.findtext("Value") or d.findtext("DefaultValue"))
                self.assertTrue(lo <= v <= hi, (wt.findtext("ShortName"), x.get("ParamId")))
                eff[x.get("ParamId")] = (lo, v, hi)
            for x in wt.findall("WorkTypeNumericParameters/WorkTypeNumericParameterEnumerative"):
                if x.find("DefaultValue") is not None:
                    self.assertIn(int(x.findtext("DefaultValue")), enums[x.get("ParamId")])
            for m in wt.findall("MaterialList/Material"):
                for x in m.findall("MaterialNumericParameters/MaterialNumericParameter"):
                    lo, v, hi = eff[x.get("ParamId")]
                    lo = float(x.findtext("MinValue") or lo)
                    hi = float(x.findtext("MaxValue") or hi)
                    v = float(x.findtext("Value") or v)
                    self.assertTrue(lo <= v <= hi, (wt.findtext("ShortName"), m.get("Id"), x.get("ParamId")))
                for x in m.findall("MaterialNumericParameters/MaterialNumericParameterEnumerative"):
                    self.assertIn(int(x.findtext("DefaultValue")), enums[x.get("ParamId")])


class Pictures(unittest.TestCase):
    def test_pictures_are_png_of_the_stated_sizes(self):
        root = ET.fromstring(load())
        images = root.findall("Materials/MaterialImages/MaterialImage")
        self.assertEqual(len(images), 23)
        lengths, sizes = [], []
        for img in images:
            name = img.findtext("Name")
            with self.subTest(picture=name):
                text = img.findtext("Base64Content")
                self.assertRegex(text, r"^[A-Za-z0-9+/]+={0,2}$")
                lengths.append(len(text))
                png = base64.b64decode(text, validate=True)
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                pos, chunks, idat = 8, [], b""
                while pos < len(png):
                    (n,) = struct.unpack(">I", png[pos:pos + 4])
                    kind, data = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + n]
                    (crc,) = struct.unpack(">I", png[pos + 8 + n:pos + 12 + n])
                    self.assertEqual(crc, zlib.crc32(kind + data) & 0xFFFFFFFF)
                    chunks.append(kind)
                    if kind == b"IHDR":
                        w, h, depth, ctype = struct.unpack(">IIBB", data[:10])
                    if kind == b"IDAT":
                        idat += data
                    pos += 12 + n
                self.assertEqual(chunks[0], b"IHDR")
                self.assertEqual(chunks[-1], b"IEND")
                self.assertTrue(300 <= w <= 411 and 300 <= h <= 411)
                self.assertEqual((depth, ctype), (8, 3))
                raw = zlib.decompress(idat)
                self.assertEqual(len(raw), h * (w + 1))
                sizes.append(w)
        self.assertEqual((min(lengths), max(lengths)), (2104, 12928))
        self.assertEqual((min(sizes), max(sizes)), (300, 411))


class Determinism(unittest.TestCase):
    def test_generator_reproduces_the_document(self):
        if not GENERATOR:
            self.skipTest("no generator given")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "doc.xml")
            subprocess.run([sys.executable, GENERATOR, "--out", out], check=True, stdout=subprocess.DEVNULL)
            with open(out, "rb") as fh:
                self.assertEqual(fh.read(), load())


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--generator" in args:
        i = args.index("--generator")
        GENERATOR = args[i + 1]
        del args[i:i + 2]
    DOC_PATH = args[0]
    unittest.main(argv=[sys.argv[0]] + args[1:], verbosity=1)

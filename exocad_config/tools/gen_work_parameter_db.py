#!/usr/bin/env python3
"""Builds the built-in exocad work-parameter database document.

The fixed facts (names, orders, counts, flags, enumerative values, the work-type
table, the picture names, the total length) come from
exocad_config/data/builtin_facts.json; every other value (defaults, limits,
override values, shade lists, pictures) is generated here from a fixed seed, so
running the generator twice gives the same bytes.

    gen_work_parameter_db.py [--facts FILE] [--out FILE]

The build never runs this; the generated document is committed beside the facts.
"""

import argparse
import base64
import json
import os
import random
import struct
import sys
import zlib
from decimal import Decimal

SEED = 20261215
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, "..", "data"))

# --------------------------------------------------------------------------
# Generated data (not fixed by the facts): numeric parameter definitions.
# name: (default, min, max, step, unit)
NUMERIC_DEFS = {
    "Shrinking": ("0", "-30", "30", "0.01", ""),
    "ShrinkingBottom": ("0", "-30", "30", "0.01", ""),
    "MinThickness": ("0.5", "0", "5", "0.01", "mm"),
    "OffsetSubstructureThickness": ("0.4", "0", "3", "0.01", "mm"),
    "OffsetSubstructureCervicalThickness": ("0.3", "0", "3", "0.01", "mm"),
    "VirtualGingivaDesignBottomBlockOutOffset": ("0.1", "0", "2", "0.01", "mm"),
    "CementGapStart": ("0.02", "0", "1", "0.005", "mm"),
    "CementGapEnd": ("0.05", "0", "1", "0.005", "mm"),
    "CrownAdditionalSpacingZ": ("0", "-1", "1", "0.01", "mm"),
    "CrownAdditionalSpacingX": ("0", "-1", "1", "0.01", "mm"),
    "CrownAdditionalSpacingZOnTop": ("0", "-1", "1", "0.01", "mm"),
    "CrownBorderHorizontalSize": ("0.2", "0", "2", "0.01", "mm"),
    "CrownBorderAngledSize": ("0.2", "0", "2", "0.01", "mm"),
    "CrownBorderAngle": ("9", "0", "90", "1", "°"),
    "CrownBorderVerticalSize": ("0.3", "0", "2", "0.01", "mm"),
    "UntouchableZoneNearPreparationMargin": ("0.02", "0", "0.1", "0.005", "mm"),
    "OverpressAdditionalSpacing": ("0.1", "0", "2", "0.01", "mm"),
    "MinThicknessNearPreparationMargin": ("0.3", "0", "3", "0.01", "mm"),
    "MinThicknessFullDistanceToPreparationMargin": ("1", "0", "5", "0.05", "mm"),
    "DistanceToGingiva": ("0.5", "0", "5", "0.05", "mm"),
    "DistanceToAntagonist": ("0.1", "-2", "3", "0.01", "mm"),
    "DistanceToNeighbor": ("0.05", "-1", "2", "0.01", "mm"),
    "CementGapThickness": ("0.05", "0", "0.5", "0.001", "mm"),
    "TelescopeMillingDiameterFriction": ("0.6", "0", "3", "0.01", "mm"),
    "BiteSplintBlockOutOffset": ("0.05", "0", "1", "0.01", "mm"),
    "BiteSplintTopDesiredImpressionDepth": ("0.3", "0", "2", "0.05", "mm"),
    "BiteSplintMaxAllowedUndercut": ("0.25", "0", "1", "0.01", "mm"),
    "BiteSplintBottomMorphologicalClosureRadius": ("2", "0", "10", "0.1", "mm"),
    "ProvisionalCrownShoulderWidth": ("0.6", "0", "2", "0.05", "mm"),
    "ProvisionalCrownTaperSlope": ("0.2", "0", "1", "0.01", ""),
    "ProvisionalCrownShoulderSlope": ("5", "0", "45", "1", "°"),
    "AdditionalBlockOutAngleAfterCementGap": ("2", "0", "45", "1", "°"),
    "MinThicknessGingivaDesign": ("1", "0", "5", "0.05", "mm"),
    "ConnectorArea": ("9", "4", "40", "0.5", "mm²"),
    "OverpressMinThickness": ("0.6", "0", "3", "0.01", "mm"),
    "ProductionBlankRestrictionType": ("0", "0", "3", "1", ""),
    "MillingMachineAxes": ("5", "3", "5", "1", ""),
    "PartialBuildAutoRelief": ("1", "0", "1", "1", ""),
    "PartialFlexible": ("0", "0", "1", "1", ""),
    "PartialMCNoFalloff": ("0.3", "0", "2", "0.05", "mm"),
    "PartialMultiPart": ("0", "0", "1", "1", ""),
    "PartialMCStippleThickness": ("0.3", "0", "1", "0.05", "mm"),
    "PartialMCBaseThickness": ("0.5", "0", "2", "0.05", "mm"),
    "PartialCloneValue3": ("0.5", "0", "5", "0.1", "mm"),
    "PartialCloneValue1": ("1.5", "0", "5", "0.1", "mm"),
    "PartialCloneValue2": ("1", "0", "5", "0.1", "mm"),
    "PartialMeshReliefHeight": ("0.4", "0", "2", "0.05", "mm"),
    "PartialMeshThickness": ("0.6", "0", "2", "0.05", "mm"),
    "PartialMeshHoleSize": ("1.2", "0.5", "3", "0.1", "mm"),
    "MillingDiameter": ("1", "0", "3", "0.05", "mm"),
    "InlayThicknessRunOutDistance": ("1.5", "0", "5", "0.1", "mm"),
    "BiteSplintBlockOutAngle": ("3", "0", "60", "1", "°"),
    "ConnectorHeight": ("3", "1", "10", "0.1", "mm"),
    "ConnectorWidth": ("3", "1", "10", "0.1", "mm"),
    "ConnectorBelowContact": ("0.5", "0", "2", "0.05", "mm"),
    "ConnectorPullDownToVirtualGingiva": ("0", "0", "1", "0.05", "mm"),
    "ConnectorLingualOfContactAnterior": ("0.5", "0", "2", "0.05", "mm"),
    "ProstheticBaseMinThickness": ("1.5", "0", "5", "0.1", "mm"),
    "ProstheticBaseCervicalThickness": ("1", "0", "5", "0.1", "mm"),
    "ProstheticBaseThickness": ("2.5", "0.5", "8", "0.1", "mm"),
    "ProstheticBaseMinThicknessUnderTeeth": ("1", "0", "5", "0.1", "mm"),
    "ProstheticBaseToothPocketOffsetAnterior": ("0.1", "-1", "2", "0.01", "mm"),
    "ProstheticBaseToothPocketOffset": ("0.05", "-1", "2", "0.01", "mm"),
    "ProstheticBaseMillingDiameter": ("2", "0.5", "6", "0.05", "mm"),
    "ProstheticBaseMillingMachineAxes": ("5", "3", "5", "1", ""),
    "ProstheticBaseToothPocketAdaptBridgeMillingDiameter": ("1", "0.5", "6", "0.05", "mm"),
    "ProstheticBaseToothPocketMode": ("1", "0", "3", "1", ""),
    "VirtualWaxupBottomMillingDiameter": ("1", "0", "3", "0.05", "mm"),
    "MinThicknessOcclusalOffset": ("0", "-1", "2", "0.01", "mm"),
    "PartialSurveyDraftAngle": ("0", "0", "30", "1", "°"),
    "BiteSplintThicknessPeripheral": ("2", "0.5", "5", "0.1", "mm"),
    "BiteSplintThicknessOcclusal": ("1.5", "0.5", "5", "0.1", "mm"),
    "BiteSplintTopMorphologicalClosureRadius": ("1", "0", "10", "0.1", "mm"),
}

NUMERIC_HIDDEN = [
    "Shrinking", "ShrinkingBottom", "ProductionBlankRestrictionType", "MillingMachineAxes", "MillingDiameter",
    "ProstheticBaseMillingDiameter", "ProstheticBaseMillingMachineAxes", "ProstheticBaseToothPocketMode",
    "ProstheticBaseToothPocketAdaptBridgeMillingDiameter", "VirtualWaxupBottomMillingDiameter",
    "PartialCloneValue1", "PartialCloneValue2", "PartialCloneValue3", "PartialBuildAutoRelief",
    "PartialMultiPart", "PartialMCNoFalloff", "TelescopeMillingDiameterFriction",
    "OffsetSubstructureCervicalThickness", "VirtualGingivaDesignBottomBlockOutOffset",
    "InlayThicknessRunOutDistance",
]
NUMERIC_ADVANCED = NUMERIC_HIDDEN + [
    "CrownAdditionalSpacingZOnTop", "CrownBorderHorizontalSize", "CrownBorderAngledSize", "CrownBorderAngle",
    "CrownBorderVerticalSize", "UntouchableZoneNearPreparationMargin",
    "MinThicknessFullDistanceToPreparationMargin", "AdditionalBlockOutAngleAfterCementGap",
    "MinThicknessGingivaDesign", "ConnectorBelowContact", "ConnectorPullDownToVirtualGingiva",
    "ConnectorLingualOfContactAnterior", "BiteSplintBottomMorphologicalClosureRadius",
    "BiteSplintTopMorphologicalClosureRadius", "BiteSplintMaxAllowedUndercut", "PartialFlexible",
    "PartialMeshReliefHeight", "ProstheticBaseToothPocketOffsetAnterior", "MinThicknessOcclusalOffset",
]
NUMERIC_EXCLUDE = [
    "CrownBorderHorizontalSize", "CrownBorderAngledSize", "CrownBorderAngle", "CrownBorderVerticalSize",
    "MinThicknessGingivaDesign", "VirtualGingivaDesignBottomBlockOutOffset", "ConnectorArea", "ConnectorHeight",
    "ConnectorWidth", "ConnectorBelowContact", "ConnectorPullDownToVirtualGingiva",
    "ConnectorLingualOfContactAnterior", "DistanceToGingiva",
]

# Parameters whose value depends on the material; only these get material overrides.
MATERIAL_OVERRIDABLE = [
    "MinThickness", "CementGapStart", "CementGapEnd", "CementGapThickness", "CrownAdditionalSpacingZ",
    "CrownAdditionalSpacingX", "CrownAdditionalSpacingZOnTop", "MinThicknessNearPreparationMargin",
    "MinThicknessFullDistanceToPreparationMargin", "DistanceToAntagonist", "DistanceToNeighbor",
    "MillingDiameter", "Shrinking", "ShrinkingBottom", "ProductionBlankRestrictionType", "MillingMachineAxes",
    "CrownBorderAngle", "ConnectorArea", "ConnectorHeight", "ConnectorWidth", "OverpressMinThickness",
    "OverpressAdditionalSpacing", "TelescopeMillingDiameterFriction", "InlayThicknessRunOutDistance",
    "OffsetSubstructureThickness", "MinThicknessOcclusalOffset", "ProvisionalCrownShoulderWidth",
    "BiteSplintThicknessOcclusal", "BiteSplintThicknessPeripheral", "ProstheticBaseMinThickness",
    "ProstheticBaseThickness", "ProstheticBaseMillingDiameter", "PartialMCBaseThickness",
    "VirtualWaxupBottomMillingDiameter",
]

CROWN_PARAMS = [
    "MinThickness", "CementGapStart", "CementGapEnd", "CementGapThickness", "CrownAdditionalSpacingZ",
    "CrownAdditionalSpacingX", "CrownAdditionalSpacingZOnTop", "MinThicknessNearPreparationMargin",
    "DistanceToAntagonist", "DistanceToNeighbor", "MillingDiameter", "Shrinking", "ShrinkingBottom",
    "ProductionBlankRestrictionType", "MillingMachineAxes", "MinThicknessFullDistanceToPreparationMargin",
    "UntouchableZoneNearPreparationMargin", "AdditionalBlockOutAngleAfterCementGap", "CrownBorderAngle",
    "CrownBorderHorizontalSize", "CrownBorderAngledSize", "CrownBorderVerticalSize", "DistanceToGingiva",
    "VirtualGingivaDesignBottomBlockOutOffset", "MinThicknessGingivaDesign", "MinThicknessOcclusalOffset",
]
PONTIC_PARAMS = [
    "ConnectorArea", "MinThickness", "DistanceToAntagonist", "ConnectorHeight", "ConnectorWidth",
    "DistanceToNeighbor", "MillingDiameter", "Shrinking", "ConnectorBelowContact",
    "ConnectorPullDownToVirtualGingiva", "ConnectorLingualOfContactAnterior", "DistanceToGingiva",
    "MillingMachineAxes", "ShrinkingBottom", "ProductionBlankRestrictionType",
    "VirtualGingivaDesignBottomBlockOutOffset", "MinThicknessGingivaDesign",
]
WORK_TYPE_NUMERIC = {
    "Coping": CROWN_PARAMS,
    "AnatomicCrown": ["MinThicknessOcclusalOffset"] + CROWN_PARAMS,
    "OffsetCoping": CROWN_PARAMS,
    "OverpressCrown": ["OverpressMinThickness", "OverpressAdditionalSpacing"] + CROWN_PARAMS,
    "BarPillar": CROWN_PARAMS,
    "PrimaryTelescope": ["TelescopeMillingDiameterFriction"] + CROWN_PARAMS,
    "SecondaryTelescope": ["TelescopeMillingDiameterFriction"] + CROWN_PARAMS,
    "OffsetSubstructure": ["OffsetSubstructureThickness", "OffsetSubstructureCervicalThickness"] + CROWN_PARAMS,
    "AnatomicWaxup": ["VirtualWaxupBottomMillingDiameter"] + CROWN_PARAMS,
    "ReducedWaxup": ["VirtualWaxupBottomMillingDiameter"] + CROWN_PARAMS,
    "AnatomicInlay": ["InlayThicknessRunOutDistance"] + CROWN_PARAMS,
    "OffsetInlay": ["InlayThicknessRunOutDistance"] + CROWN_PARAMS,
    "Veneer": ["InlayThicknessRunOutDistance"] + CROWN_PARAMS,
    "ReducedPontic": PONTIC_PARAMS,
    "AnatomicPontic": PONTIC_PARAMS,
    "OverpressPontic": ["OverpressMinThickness", "OverpressAdditionalSpacing"] + PONTIC_PARAMS,
    "WaxupPontic": ["VirtualWaxupBottomMillingDiameter"] + PONTIC_PARAMS,
    "BarSegment": PONTIC_PARAMS,
    "MockupTooth": PONTIC_PARAMS,
    "Attachment": ["MinThickness", "MillingDiameter", "DistanceToNeighbor", "Shrinking"],
    "BiteSplint": [
        "BiteSplintThicknessOcclusal", "BiteSplintThicknessPeripheral", "BiteSplintBlockOutOffset",
        "BiteSplintTopDesiredImpressionDepth", "BiteSplintMaxAllowedUndercut",
        "BiteSplintBottomMorphologicalClosureRadius", "BiteSplintTopMorphologicalClosureRadius",
        "BiteSplintBlockOutAngle", "MillingDiameter", "Shrinking", "MillingMachineAxes"],
    "ProvisionalCrown": [
        "ProvisionalCrownShoulderWidth", "ProvisionalCrownTaperSlope", "ProvisionalCrownShoulderSlope",
        "CementGapThickness", "MinThickness", "DistanceToAntagonist", "DistanceToNeighbor", "MillingDiameter",
        "Shrinking"],
    "ProvisionalPontic": ["MinThickness", "ConnectorArea", "DistanceToAntagonist", "MillingDiameter"],
    "ProstheticTooth": [
        "ProstheticBaseMinThickness", "ProstheticBaseCervicalThickness", "ProstheticBaseThickness",
        "ProstheticBaseMinThicknessUnderTeeth", "ProstheticBaseToothPocketOffsetAnterior",
        "ProstheticBaseToothPocketOffset", "ProstheticBaseMillingDiameter", "ProstheticBaseMillingMachineAxes",
        "ProstheticBaseToothPocketAdaptBridgeMillingDiameter", "ProstheticBaseToothPocketMode",
        "MinThickness", "DistanceToAntagonist", "DistanceToNeighbor", "MillingDiameter", "Shrinking",
        "MillingMachineAxes"],
    "PartialFramework": [
        "PartialBuildAutoRelief", "PartialFlexible", "PartialMCNoFalloff", "PartialMultiPart",
        "PartialMCStippleThickness", "PartialMCBaseThickness", "PartialCloneValue3", "PartialCloneValue1",
        "PartialCloneValue2", "PartialMeshReliefHeight", "PartialMeshThickness", "PartialMeshHoleSize",
        "PartialSurveyDraftAngle", "Shrinking", "ShrinkingBottom", "MinThickness", "ConnectorArea",
        "ConnectorHeight", "ConnectorWidth", "DistanceToGingiva", "MillingDiameter"],
}

WORK_TYPE_ENUM = {
    "Coping": ["VirtualGingivaDesignMode", "MillingMode", "ThimbleCrownDesignMode"],
    "AnatomicCrown": ["VirtualGingivaDesignMode", "MillingMode", "ThimbleCrownDesignMode"],
    "OverpressCrown": ["VirtualGingivaDesignMode", "MillingMode"],
    "ReducedPontic": ["VirtualGingivaDesignMode", "MillingMode", "LoadToothModelForceUsingPonticMode"],
    "AnatomicPontic": ["VirtualGingivaDesignMode", "MillingMode", "LoadToothModelForceUsingPonticMode"],
    "OverpressPontic": ["MillingMode", "LoadToothModelForceUsingPonticMode"],
    "PrimaryTelescope": ["MillingMode"],
    "AnatomicWaxup": ["VirtualWaxupBottomMillingMode"],
    "ReducedWaxup": ["VirtualWaxupBottomMillingMode"],
    "HealthyTooth": ["VirtualExtractionOrCopyInWizardMode"],
    "Antagonist": ["VirtualExtractionOrCopyInWizardMode"],
    "BiteSplint": ["BiteSplintToothMode"],
    "WaxupPontic": ["VirtualWaxupBottomMillingMode", "LoadToothModelForceUsingPonticMode"],
    "ProstheticTooth": [
        "ProstheticToothScalingMode", "ProstheticBaseMillingMode",
        "ProstheticBaseToothPocketAdaptBridgeMillingDiameterMode", "ProstheticMonoblockMode",
        "ProstheticMonoblockMergePartsSuitableForPrinting", "LoadToothModelForceUsingPonticMode", "MillingMode"],
    "PartialFramework": ["ConnectorUseWidthAndHeightInsteadOfArea", "ConnectorShapeType"],
    "MockupTooth": ["LoadToothModelForceUsingPonticMode", "VirtualGingivaDesignMode"],
    "SecondaryTelescope": ["MillingMode", "ThimbleCrownDesignMode"],
}
# The three work-type enumerative references that give their own default.
WORK_TYPE_ENUM_VALUES = {
    ("ReducedPontic", "LoadToothModelForceUsingPonticMode"): 2,
    ("AnatomicPontic", "LoadToothModelForceUsingPonticMode"): 2,
    ("ProstheticTooth", "ProstheticToothScalingMode"): 1,
}

T4 = ["PreparationType", "ImplantType", "SituScan", "SeparateGingivaScan"]
T3 = ["PreparationType", "SituScan", "SeparateGingivaScan"]
T2 = ["PreparationType", "SituScan"]
T5 = ["PreparationType", "ImplantType", "SituScan", "SeparateGingivaScan", "SeparateWaxupScan"]
WORK_TYPE_TEXTUAL = {
    "Coping": T4, "BarPillar": T4, "AnatomicCrown": T4, "OffsetCoping": T4, "OverpressCrown": T4,
    "ReducedPontic": T3, "BarSegment": T3, "AnatomicPontic": T3, "Attachment": T2, "OverpressPontic": T3,
    "AnatomicInlay": T2, "Veneer": T2, "OffsetInlay": T2, "PrimaryTelescope": T4, "AnatomicWaxup": T5,
    "ReducedWaxup": T5, "MissingTooth": ["PreparationType"], "HealthyTooth": ["PreparationType"],
    "Antagonist": ["PreparationType"], "BiteSplint": ["PreparationType"],
    "WaxupPontic": ["PreparationType", "SituScan", "SeparateGingivaScan", "SeparateWaxupScan"],
    "ProvisionalCrown": T3, "ProvisionalPontic": T3,
    "ProstheticTooth": ["PreparationType", "AestheticPlateScan", "SituScan", "MaterialProstheticGingiva",
                        "MaterialProstheticTooth", "MaterialProstheticMonoblock"],
    "PartialFramework": ["PreparationType", "SituScan", "AestheticPlateScan", "PartialSupportBar",
                         "PartialMCStipplePattern", "PartialMeshProfile"],
    "OffsetSubstructure": ["PreparationType", "ImplantType", "SituScan"],
    "MockupTooth": ["PreparationType", "SeparateGingivaScan"],
    "SecondaryTelescope": T3,
}
PREPARATION = {
    "AnatomicCrown": "Crown", "Coping": "Crown", "OverpressCrown": "Crown", "ProvisionalCrown": "Healthy",
    "OffsetCoping": "Crown", "AnatomicPontic": "Crown", "ReducedPontic": "Crown", "OverpressPontic": "Pontic",
    "ProvisionalPontic": "Pontic", "MockupTooth": "Pontic", "AnatomicInlay": "Crown", "OffsetInlay": "Crown",
    "Veneer": "Inlay", "AnatomicWaxup": "Crown", "ReducedWaxup": "Crown", "WaxupPontic": "Pontic",
    "ProstheticTooth": "Pontic", "PartialFramework": "Crown", "BiteSplint": "Healthy",
    "PrimaryTelescope": "Crown", "SecondaryTelescope": "Crown", "Attachment": "Pontic", "BarPillar": "Crown",
    "BarSegment": "Pontic", "OffsetSubstructure": "Crown", "Antagonist": "Antagonist",
    "HealthyTooth": "Healthy", "MissingTooth": "Missing",
}
TEXT_DEFAULT_FOR_WORK_TYPE = {
    "ImplantType": "None", "SituScan": "false", "SeparateGingivaScan": "false", "AestheticPlateScan": "true",
    "SeparateWaxupScan": "true", "PartialSupportBar": "false", "PartialMCStipplePattern": "Leather-1",
    "PartialMeshProfile": "Round-1", "MaterialProstheticGingiva": "---", "MaterialProstheticTooth": "---",
    "MaterialProstheticMonoblock": "---",
}
BOOLEAN_TEXTUAL = {"SituScan", "SeparateGingivaScan", "SeparateWaxupScan", "AestheticPlateScan", "PartialSupportBar"}
MATERIAL_TEXTUAL_ORDER = [
    "PreparationType", "SituScan", "SeparateGingivaScan", "ImplantType", "SeparateWaxupScan",
    "AestheticPlateScan", "PartialSupportBar", "MaterialProstheticGingiva", "MaterialProstheticTooth",
    "MaterialProstheticMonoblock",
]

# Global materials: (ShortName, ImageName, DisplayName, NoBridgeConnectors, CompatibleMaterialId)
GLOBAL_MATERIALS = [
    ("ZI", "ZI.png", None, None, "Zirkon HT"),
    ("Zirkon HT", "LS1.png", None, None, "ZI"),
    ("NVZIRSTML", "NVZIRSTML.png", None, None, "NVZIRSTML_3AX"),
    ("NVZIRSTML_3AX", "NVZIRSTML.png", None, None, "NVZIRSTML"),
    ("Norvik Zirkon/verklebt", "SingleUnit.png", "Norvik Zirkon bonded", None, "Norvik Zirkon/ nicht verklebt"),
    ("Norvik Zirkon/ nicht verklebt", "ZI.png", None, None, "Norvik Zirkon/verklebt"),
    ("Ivoclar Prime ML", "GCER.png", None, None, "NVZIRSTML"),
    ("LS2", "LS2.png", None, None, "Vita Enamic"),
    ("Vita Enamic", "COMP.png", None, None, "LS2"),
    ("NP", "NP.png", None, None, "NP_3AX"),
    ("NP_3AX", "NP.png", None, None, "NP"),
    ("CoCr SLM fine", "NP_L.png", "CoCr laser melting fine", None, "CoCr SLM raw"),
    ("CoCr SLM raw", "PARTIAL_AD.png", "CoCr laser melting raw", None, "CoCr SLM fine"),
    ("Norvik CoCr/verklebt", "FSP.png", None, None, "Norvik CoCr/ nicht verklebt"),
    ("Norvik CoCr/ nicht verklebt", None, None, None, None),
    ("TI", "TI.png", None, None, "TI_3AX"),
    ("TI_3AX", "TI.png", None, None, "TI"),
    ("PEEK", "PEEK.png", None, None, "PEEK_3AX"),
    ("PEEK_3AX", "PEEK.png", None, None, "PEEK"),
    ("Ambarino High-Class", "PEEK.png", None, None, "PEEK"),
    ("PMMA", "PMMA.png", None, None, "PMMA_3AX"),
    ("PMMA_3AX", "PMMA.png", None, None, "PMMA"),
    ("NVPMMATELIO", "PROV_AD.png", None, None, "Norvik PMMA Multilayer"),
    ("Norvik PMMA Multilayer", "exoImage|pmma", None, None, "NVPMMATELIO"),
    ("PMMA Color", "exoImage|pmma", None, None, "PMMA"),
    ("Polycarbonat", "BITE_AD.png", None, None, "PMMA"),
    ("WAX", "WAX.png", None, None, "WAX_3AX"),
    ("WAX_3AX", "WAX.png", None, None, None),
    ("PINK_AD", "PRINT_BASE.png", "Print Base", None, "PINKPMMA"),
    ("PINK_AD_TEETH_AD", "PRINT_BASE_TEETH.png", None, True, "PINK_AD"),
    ("PINK_AD_TEETH_MILL", "PRINT_BASE_MILL_TEETH.png", None, True, "PINK_AD"),
    ("PINKPMMA", "MILL_BASE.png", "Mill Base", None, "PINK_AD"),
    ("PINKPMMA_TEETH_MILL", "MILL_BASE_TEETH.png", None, True, "PINKPMMA"),
    ("PINKPMMA_TEETH_TRIM", "MILL_BASE_TRIM_TEETH.png", None, True, "PINKPMMA"),
    ("None", None, None, None, ""),
    ("Healthy", None, None, None, None),
]

VITA16 = ["A1", "A2", "A3", "A3.5", "A4", "B1", "B2", "B3", "B4", "C1", "C2", "C3", "C4", "D2", "D3", "D4"]
FAMILIES = {"A": ["A1", "A2", "A3", "A3.5", "A4"], "B": ["B1", "B2", "B3", "B4"], "C": ["C1", "C2", "C3", "C4"],
            "D": ["D2", "D3", "D4"], "OM": ["OM1", "OM2", "OM3"]}
# Colour parameter of a material: ("plain", values, default) or ("categories", [(name, values)], default)
COLOR_PARAMETERS = {
    "LS2": ("plain", VITA16, "A2"),
    "Vita Enamic": ("plain", VITA16, "A2"),
    "NVPMMATELIO": ("plain", ["NV00", "NV01", "NV02", "NV03", "NV04", "NV05"], "NV02"),
    "PEEK": ("plain", ["BL1 LT", "BL2 LT", "BL3 LT", "BL4 LT"], "BL2 LT"),
    "PMMA Color": ("plain", ["---", "Clear"], "---"),
    "Polycarbonat": ("plain", ["---", "Opaque"], "---"),
}
for _name in ["ZI", "Zirkon HT", "NVZIRSTML", "NVZIRSTML_3AX"]:
    COLOR_PARAMETERS[_name] = ("categories", [(f, FAMILIES[f]) for f in ["A", "B", "C", "D", "OM"]] + [("", ["---"])], "A2")
for _name in ["Norvik Zirkon/verklebt", "Norvik Zirkon/ nicht verklebt", "Ivoclar Prime ML"]:
    COLOR_PARAMETERS[_name] = ("categories", [(f, FAMILIES[f]) for f in ["A", "B", "C", "D"]] + [("", ["---"])], "A2")
COLOR_PARAMETERS["Norvik PMMA Multilayer"] = ("categories", [("", ["NV00", "NV01", "NV02", "NV03"])], "NV01")
COLOR_PARAMETERS["PMMA"] = ("categories", [("", ["NV02", "NV03", "NV04", "NV05"])], "NV03")
COLOR_PARAMETERS["PMMA_3AX"] = ("categories", [("", ["A1 HT", "A2 HT", "B2 HT", "C2 HT"])], "A2 HT")
COLOR_PARAMETERS["Ambarino High-Class"] = ("categories", [("", ["A1", "A2", "A3,5", "B2"])], "A2")

POOL = [
    "ZI", "Zirkon HT", "NVZIRSTML", "NVZIRSTML_3AX", "Ivoclar Prime ML", "Norvik Zirkon/verklebt",
    "Norvik Zirkon/ nicht verklebt", "LS2", "Vita Enamic", "NP", "NP_3AX", "CoCr SLM fine", "CoCr SLM raw",
    "Norvik CoCr/verklebt", "Norvik CoCr/ nicht verklebt", "TI", "TI_3AX", "PEEK", "PEEK_3AX",
    "Ambarino High-Class", "PMMA", "PMMA_3AX", "NVPMMATELIO", "Norvik PMMA Multilayer", "PMMA Color",
    "Polycarbonat", "WAX", "WAX_3AX",
]
POOL21 = [m for m in POOL if m not in {"PMMA Color", "Polycarbonat", "WAX_3AX", "PEEK_3AX", "TI_3AX",
                                       "Norvik CoCr/ nicht verklebt", "Norvik Zirkon/ nicht verklebt"}]
POOL22 = [m for m in POOL if m not in {"PMMA Color", "Polycarbonat", "PEEK_3AX", "TI_3AX",
                                       "Norvik CoCr/ nicht verklebt", "Norvik Zirkon/ nicht verklebt"}]
COCR = ["NP", "NP_3AX", "CoCr SLM fine", "CoCr SLM raw", "Norvik CoCr/verklebt", "Norvik CoCr/ nicht verklebt"]
ZR = ["ZI", "Zirkon HT", "NVZIRSTML", "NVZIRSTML_3AX", "Ivoclar Prime ML", "Norvik Zirkon/verklebt",
      "Norvik Zirkon/ nicht verklebt"]
PMMAS = ["PMMA", "PMMA_3AX", "NVPMMATELIO", "Norvik PMMA Multilayer", "PMMA Color", "Polycarbonat"]
WORK_TYPE_MATERIALS = {
    "BarPillar": COCR + ["TI", "TI_3AX", "ZI"],
    "BarSegment": COCR + ["TI", "TI_3AX", "ZI"],
    "Attachment": COCR + ["TI", "TI_3AX"] + ZR[:4] + ["PEEK", "PEEK_3AX", "Ambarino High-Class", "PMMA", "WAX",
                                                   "WAX_3AX"][:6],
    "Veneer": ZR + ["LS2", "Vita Enamic"] + PMMAS,
    "PrimaryTelescope": COCR + ["TI", "TI_3AX"] + ZR + ["PEEK", "WAX"],
    "SecondaryTelescope": COCR + ["TI", "TI_3AX", "PEEK", "PEEK_3AX", "Ambarino High-Class", "PMMA", "NVPMMATELIO",
                                  "WAX"],
    "MissingTooth": ["None"], "HealthyTooth": ["Healthy"], "Antagonist": ["Healthy"],
    "BiteSplint": ["PMMA", "Polycarbonat", "PMMA Color"],
    "ProvisionalCrown": PMMAS,
    "ProvisionalPontic": PMMAS[:5],
    "ProstheticTooth": ["PINK_AD", "PINK_AD_TEETH_AD", "PINK_AD_TEETH_MILL", "PINKPMMA", "PINKPMMA_TEETH_MILL",
                        "PINKPMMA_TEETH_TRIM"],
    "PartialFramework": ["CoCr SLM fine", "CoCr SLM raw"],
    "OffsetSubstructure": ["NP", "NP_3AX", "TI", "TI_3AX", "ZI", "NVZIRSTML", "PEEK", "Ambarino High-Class"],
    "MockupTooth": PMMAS + ["WAX", "WAX_3AX", "ZI", "NVZIRSTML", "LS2", "Vita Enamic", "PEEK",
                            "Ambarino High-Class", "Ivoclar Prime ML"],
}
# The bare entry (only its Id) of the work types that have one.
BARE_ENTRY = {"MissingTooth": "None", "HealthyTooth": "Healthy", "Antagonist": "Healthy", "SecondaryTelescope": "WAX"}
# The one material entry that has only enumerative overrides.
ENUM_ONLY_ENTRY = ("BiteSplint", "PMMA Color")

# Order of a work type's child elements; MissingTooth has its own (no numeric
# parameters, the extra flag).
BASE_ORDER = ["ShortName", "ExcludeInMultiDieMode", "AutoConnector", "ConnectorPossible",
              "SeparateGingivaScanPossible", "WorkTypeNumericParameters", "MaterialList",
              "RequiresAdvancedModule", "ImplantPossible", "WorkTypeTextualParameters"]


def _move_after(order, item, anchor):
    order = [x for x in order if x != item]
    order.insert(order.index(anchor) + 1, item)
    return order


def _move_before(order, item, anchor):
    order = [x for x in order if x != item]
    order.insert(order.index(anchor), item)
    return order


O1 = BASE_ORDER
O2 = _move_after(O1, "ExcludeInMultiDieMode", "MaterialList")
O3 = _move_before(O1, "WorkTypeNumericParameters", "WorkTypeTextualParameters")
O4 = _move_before(O2, "WorkTypeNumericParameters", "WorkTypeTextualParameters")
O5 = _move_before(O1, "ImplantPossible", "RequiresAdvancedModule")
O6 = _move_before(O2, "ImplantPossible", "RequiresAdvancedModule")
O7 = _move_before(O3, "ImplantPossible", "RequiresAdvancedModule")
O8 = _move_after(O1, "AutoConnector", "ConnectorPossible")
O9 = _move_after(O2, "AutoConnector", "ConnectorPossible")
O_MISSING = ["ShortName", "ExcludeInMultiDieMode", "AutoConnector", "ConnectorPossible",
             "ConnectorCanConnectThrough", "SeparateGingivaScanPossible", "MaterialList",
             "RequiresAdvancedModule", "ImplantPossible", "WorkTypeTextualParameters"]
ORDER_CYCLE = [O1, O1, O2, O3, O1, O4, O5, O1, O2, O6, O7, O8, O9]

RESTRICTED_TEXTUAL = {
    "MaterialProstheticGingiva": {
        "values": [("---", "---"), ("ProductionNotRequired", "ProductionNotRequired")],
        "restrictions": [
            ("3DPrint_Base", ["PINK_AD", "PINK_AD_TEETH_AD", "PINK_AD_TEETH_MILL", "PINK_AD_DENTCA",
                              "PINK_AD_FORMLABS"]),
            ("Mill_Base", ["PINKPMMA", "PINKPMMA_TEETH_MILL", "PINKPMMA_TEETH_TRIM", "PINKPMMA_IVOBASE"]),
            ("---", ["ZI", "Zirkon HT", "NVZIRSTML", "NVZIRSTML_3AX", "Ivoclar Prime ML", "LS2", "Vita Enamic",
                     "NP", "NP_3AX", "TI", "TI_3AX", "PEEK", "PMMA", "NVPMMATELIO", "WAX"]),
            ("ProductionNotRequired", ["None", "Healthy", "WAX_3AX"]),
        ],
    },
    "MaterialProstheticTooth": {
        "values": [("---", "---")]
        + [("Norvik PMMA Multicolor " + s, "Mill_Tooth") for s in ["A1", "A2", "A3", "B1"]]
        + [("Print Teeth " + s, "3DPrint_Tooth") for s in ["A1", "A2", "A3", "B1"]]
        + [("ProductionNotRequired", "ProductionNotRequired")],
        "restrictions": [
            ("3DPrint_Tooth", ["PINK_AD_TEETH_AD", "PINK_AD", "PINK_AD_TEETH_MILL", "TEETH_AD_DENTCA",
                               "TEETH_AD_FORMLABS", "TEETH_AD_BEGO"]),
            ("Mill_Tooth", ["PINKPMMA_TEETH_MILL", "PINK_AD_TEETH_MILL", "PINKPMMA", "NVPMMATELIO",
                            "TEETH_PMMA_IVOCLAR", "TEETH_PMMA_VITA"]),
            ("---", ["ZI", "Zirkon HT", "NVZIRSTML", "NVZIRSTML_3AX", "Ivoclar Prime ML", "LS2", "Vita Enamic",
                     "NP", "NP_3AX", "TI", "TI_3AX", "PEEK", "PMMA", "Norvik PMMA Multilayer", "WAX"]),
            ("ProductionNotRequired", ["None", "Healthy", "WAX_3AX", "PINKPMMA_TEETH_TRIM", "PMMA_3AX",
                                       "PMMA Color", "Polycarbonat", "PEEK_3AX", "Ambarino High-Class"]),
        ],
    },
    "MaterialProstheticMonoblock": {
        "values": [("---", "---")]
        + [("Norvik Monoblock Print " + s, "3DPrint_Monoblock") for s in
           ["A1", "A2", "A3", "A3.5", "B1", "B2", "C2", "D3", "Pink"]]
        + [("Norvik Monoblock Mill " + s, "Mill_Monoblock") for s in
           ["A1", "A2", "A3", "A3.5", "B1", "B2", "C2", "D3", "Pink"]],
        "restrictions": [
            ("3DPrint_Monoblock", ["PINK_AD", "PINK_AD_TEETH_AD", "PINK_AD_TEETH_MILL", "PMMA", "PMMA_3AX",
                                   "NVPMMATELIO", "Norvik PMMA Multilayer", "PMMA Color", "Polycarbonat", "WAX",
                                   "WAX_3AX", "MONO_AD_DENTCA", "MONO_AD_FORMLABS", "MONO_AD_BEGO",
                                   "MONO_AD_ASIGA"]),
            ("Mill_Monoblock", ["PINKPMMA", "PINKPMMA_TEETH_MILL", "PINKPMMA_TEETH_TRIM", "PMMA", "PMMA_3AX",
                                "NVPMMATELIO", "Norvik PMMA Multilayer", "PMMA Color", "Polycarbonat", "WAX",
                                "WAX_3AX", "MONO_PMMA_IVOCLAR", "MONO_PMMA_VITA", "MONO_PMMA_AMANNGIRRBACH",
                                "MONO_PMMA_KULZER"]),
            ("---", ["ZI", "Zirkon HT", "NVZIRSTML", "NVZIRSTML_3AX", "Ivoclar Prime ML", "LS2", "Vita Enamic",
                     "NP", "NP_3AX", "CoCr SLM fine", "CoCr SLM raw", "TI", "TI_3AX", "PEEK", "PEEK_3AX"]),
        ],
    },
}
STIPPLE_PATTERNS = ["Leather-1", "Leather-2", "Orange-1", "Sand-1", "Dimple-1"]
ABUTMENT_MATERIALS = ["Norvik Zirkon/verklebt", "Norvik Zirkon/ nicht verklebt", "Norvik CoCr/verklebt",
                      "Norvik CoCr/ nicht verklebt", "TI"]
SCAN_ABUTMENT_GROUPS = [("CustomAbutment", ["true", "false"]), ("None", ["false"]),
                        ("WithoutAbutment", ["true", "false"]), ("CustomAbutmentManual", ["true"]),
                        ("WithoutAbutmentManual", ["true"])]
# Textual parameters that carry no DependentParameterList element at all.
WITHOUT_DEPENDENT_LIST = {"PartialMCStipplePattern", "PartialMeshProfile"}


# --------------------------------------------------------------------------
def dec(text):
    return Decimal(text)


def fmt(d):
    """Plain decimal text, no exponent, no trailing zeros."""
    d = Decimal(d)
    if d == d.to_integral_value():
        return str(d.quantize(Decimal(1)))
    s = format(d.normalize(), "f")
    return s


def quant(d, step):
    return (Decimal(d) / step).to_integral_value() * step


def clamp(d, lo, hi):
    return max(lo, min(hi, d))


class Writer:
    def __init__(self):
        self.lines = []

    def open(self, depth, name, attr=None):
        self.lines.append("  " * depth + "<" + name + self._attr(attr) + ">")

    def close(self, depth, name):
        self.lines.append("  " * depth + "</" + name + ">")

    def empty(self, depth, name, attr=None):
        self.lines.append("  " * depth + "<" + name + self._attr(attr) + " />")

    def text(self, depth, name, value, attr=None):
        assert not any(c in value for c in "<>&\""), value
        self.lines.append("  " * depth + "<" + name + self._attr(attr) + ">" + value + "</" + name + ">")

    def raw(self, line):
        self.lines.append(line)

    @staticmethod
    def _attr(attr):
        if not attr:
            return ""
        (k, v), = attr.items()
        assert not any(c in v for c in "<>&\""), v
        return " " + k + '="' + v + '"'


def b(v):
    return "true" if v else "false"


# --------------------------------------------------------------------------
# PNG pictures
def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def material_png(size, rgb, seed, noise):
    """A swatch: a disc in the material's colour on a light background, the
    first `noise` pixels of the disc carrying a grain texture."""
    r0, g0, b0 = rgb
    palette = bytearray((246, 246, 246, r0, g0, b0))
    for i in range(62):
        t = (i - 31) * 40 // 31
        palette += bytes(max(0, min(255, c + t)) for c in (r0, g0, b0))
    rng = random.Random(seed)
    grain = bytes(2 + rng.randrange(62) for _ in range(noise))
    c = (size - 1) / 2.0
    rad2 = (size * 0.42) ** 2
    raw = bytearray()
    prev = bytes(size)
    used = 0
    for y in range(size):
        dy2 = (y - c) ** 2
        row = bytearray(size)
        if dy2 <= rad2:
            half = (rad2 - dy2) ** 0.5
            x0 = max(0, int(-(-(c - half) // 1)))
            x1 = min(size - 1, int((c + half) // 1))
            span = x1 - x0 + 1
            row[x0:x1 + 1] = b"\x01" * span
            take = min(span, noise - used)
            if take > 0:
                row[x0:x0 + take] = grain[used:used + take]
                used += take
        row = bytes(row)
        # filter "Up": unchanged rows become zeros and compress to almost nothing
        raw.append(2)
        raw += bytes((a - p) & 0xFF for a, p in zip(row, prev))
        prev = row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"PLTE", bytes(palette))
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def b64len(n):
    return 4 * ((n + 2) // 3)


def png_with_base64_length(size, rgb, seed, target):
    """Searches the amount (and, failing that, the pattern) of texture that gives
    exactly `target` Base64 characters."""
    for attempt in range(20):
        png = _png_search(size, rgb, seed + 1000 * attempt, target)
        if png is not None:
            return png
    raise SystemExit(f"no texture amount gives {target} Base64 characters")


def _png_search(size, rgb, seed, target):
    area = int(3.14159 * (size * 0.42) ** 2) - 2 * size
    cache = {}

    def length(k):
        if k not in cache:
            cache[k] = b64len(len(material_png(size, rgb, seed, k)))
        return cache[k]

    lo, hi = 0, area
    if length(lo) > target or length(hi) < target:
        raise SystemExit(f"picture of {size} px cannot reach {target} Base64 characters")
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if length(mid) < target:
            lo = mid
        else:
            hi = mid
    for k in list(range(hi, min(area, hi + 60))) + list(range(hi - 1, max(0, hi - 60), -1)):
        if length(k) == target:
            return material_png(size, rgb, seed, k)
    return None


PICTURE_COLOURS = {
    "PRINT_BASE.png": (214, 120, 130), "PRINT_BASE_TEETH.png": (222, 140, 150), "MILL_BASE.png": (200, 100, 115),
    "MILL_BASE_TRIM_TEETH.png": (205, 115, 125), "MILL_BASE_TEETH.png": (210, 125, 135),
    "PRINT_BASE_MILL_TEETH.png": (218, 130, 140), "BITE_AD.png": (190, 215, 230), "ZI.png": (236, 232, 220),
    "NVZIRSTML.png": (232, 222, 196), "PMMA.png": (228, 214, 188), "WAX.png": (120, 170, 200),
    "NP.png": (150, 152, 158), "NP_L.png": (140, 142, 150), "PARTIAL_AD.png": (130, 134, 144),
    "PROV_AD.png": (226, 206, 176), "LS2.png": (225, 205, 170), "LS1.png": (238, 230, 212),
    "COMP.png": (220, 210, 190), "PEEK.png": (214, 200, 160), "SingleUnit.png": (240, 236, 226),
    "GCER.png": (230, 215, 185), "FSP.png": (160, 162, 170), "TI.png": (170, 168, 160),
}


# --------------------------------------------------------------------------
class Builder:
    def __init__(self, facts):
        self.f = facts
        self.rng = random.Random(SEED)
        self.numeric_names = facts["numeric_parameters"]
        assert set(self.numeric_names) == set(NUMERIC_DEFS)
        self.work_types = facts["work_types"]
        self.plan()

    # ---- planning of the work types ------------------------------------
    def plan(self):
        f, rng = self.f, self.rng
        self.wt = []
        for row in self.work_types:
            name, e, a, c, g, n_num, n_enum, n_txt, n_mat = row
            numeric = WORK_TYPE_NUMERIC.get(name, [])[:n_num]
            assert len(numeric) == n_num and len(set(numeric)) == n_num, name
            enum = WORK_TYPE_ENUM.get(name, [])
            assert len(enum) == n_enum, name
            textual = WORK_TYPE_TEXTUAL[name]
            assert len(textual) == n_txt, name
            if n_mat == 21:
                mats = POOL21
            elif n_mat == 22:
                mats = POOL22
            else:
                mats = WORK_TYPE_MATERIALS[name]
            assert len(mats) == n_mat and len(set(mats)) == n_mat, (name, len(mats))
            self.wt.append(dict(name=name, E=bool(e), A=bool(a), C=bool(c), G=bool(g), numeric=numeric,
                                enum=enum, textual=textual, materials=list(mats)))
        self.plan_work_type_numeric_overrides()
        self.plan_material_entries()
        self.plan_material_numeric()
        self.plan_material_textual()

    def plan_work_type_numeric_overrides(self):
        # 57 overriding references: 42 Value, 4 Value+Min, 4 Value+Max, 2 Min, 5 Max,
        # only on parameters that materials do not override.
        rng = self.rng
        refs = [(i, p) for i, w in enumerate(self.wt) for p in w["numeric"] if p not in MATERIAL_OVERRIDABLE]
        chosen = rng.sample(refs, 57)
        kinds = ["V"] * 42 + ["VN"] * 4 + ["VX"] * 4 + ["N"] * 2 + ["X"] * 5
        rng.shuffle(kinds)
        self.wt_override = {}
        for (i, p), kind in zip(chosen, kinds):
            d, lo, hi, st, _ = (dec(x) if j < 4 else x for j, x in enumerate(NUMERIC_DEFS[p]))
            o = {}
            if "V" in kind:
                v = quant(clamp(d + st * rng.randint(-4, 8), lo, hi), st)
                o["Value"] = v
            else:
                v = d
            if "N" in kind:
                o["MinValue"] = quant(clamp(v - st * rng.randint(1, 10), lo, v), st)
            if "X" in kind:
                o["MaxValue"] = quant(clamp(v + st * rng.randint(5, 40), v, hi), st)
            self.wt_override[(i, p)] = o

    def plan_material_entries(self):
        self.entries = []  # dicts: wt index, material, has_mnp, has_mnpe, has_mtp
        for i, w in enumerate(self.wt):
            for m in w["materials"]:
                e = dict(wt=i, material=m, mnp=[], mnpe=[], mtp=[], bare=False, enum_only=False)
                if BARE_ENTRY.get(w["name"]) == m:
                    e["bare"] = True
                if (w["name"], m) == ENUM_ONLY_ENTRY:
                    e["enum_only"] = True
                self.entries.append(e)
        assert len(self.entries) == self.f["totals"]["material_entries"]
        assert sum(e["bare"] for e in self.entries) == 4
        # Enumerative overrides: 15 in the six denture-base entries, 1 in the enum-only entry.
        prosthetic_params = ["ProstheticToothScalingMode", "ProstheticBaseMillingMode",
                             "ProstheticBaseToothPocketAdaptBridgeMillingDiameterMode", "ProstheticMonoblockMode",
                             "ProstheticMonoblockMergePartsSuitableForPrinting"]
        values = {"ProstheticToothScalingMode": [-1, 1, 2], "ProstheticBaseMillingMode": [0, 1, 2],
                  "ProstheticBaseToothPocketAdaptBridgeMillingDiameterMode": [0, 1, 2],
                  "ProstheticMonoblockMode": [1, 2], "ProstheticMonoblockMergePartsSuitableForPrinting": [1, -1, 2]}
        per_entry = [3, 3, 3, 2, 2, 2]
        k = 0
        for e in self.entries:
            w = self.wt[e["wt"]]
            if w["name"] == "ProstheticTooth":
                n = per_entry[k]
                params = [prosthetic_params[(k + j) % 5] for j in range(n)]
                params.sort(key=prosthetic_params.index)
                e["mnpe"] = [(p, values[p][(k + j) % len(values[p])]) for j, p in enumerate(params)]
                k += 1
            if e["enum_only"]:
                e["mnpe"] = [("BiteSplintToothMode", 3)]
        # the extremes of the enumerative override range
        den = [e for e in self.entries if self.wt[e["wt"]]["name"] == "ProstheticTooth"]
        den[0]["mnpe"][0] = ("ProstheticToothScalingMode", -1)

    def effective(self, i, p):
        d, lo, hi, st, unit = NUMERIC_DEFS[p]
        d, lo, hi, st = dec(d), dec(lo), dec(hi), dec(st)
        o = self.wt_override.get((i, p), {})
        return o.get("Value", d), o.get("MinValue", lo), o.get("MaxValue", hi), st

    def material_value(self, p, m, i):
        d, lo, hi, st = self.effective(i, p)
        rng = self.rng
        if p in ("MillingMachineAxes",):
            return Decimal(3) if m.endswith("_3AX") else Decimal(5)
        if p == "ProductionBlankRestrictionType":
            return Decimal(rng.randint(0, 3))
        if p in ("Shrinking", "ShrinkingBottom"):
            return Decimal(rng.choice(["0", "0", "0.5", "1", "-0.5"]))
        if p == "CrownBorderAngle":
            return Decimal(rng.randint(30, 64))
        if p == "ConnectorArea":
            return quant(Decimal(rng.randint(8, 40)) / 2, st)
        v = d + st * rng.randint(-3, 12)
        return quant(clamp(v, max(lo, Decimal("-0.05")), min(hi, Decimal(2))), st)

    def plan_material_numeric(self):
        rng, t = self.rng, self.f["totals"]
        cands = [e for e in self.entries if not e["bare"] and not e["enum_only"]]
        assert len(cands) == 381
        caps = []
        for e in cands:
            w = self.wt[e["wt"]]
            caps.append([p for p in w["numeric"] if p in MATERIAL_OVERRIDABLE])
        total = t["material_numeric_overrides"]
        capsum = sum(len(c) for c in caps)
        ks = [max(1, min(len(c), round(len(c) * total / capsum))) for c in caps]
        assert all(len(c) >= 1 for c in caps)
        idx = list(range(len(cands)))
        while sum(ks) != total:
            j = rng.choice(idx)
            if sum(ks) < total and ks[j] < len(caps[j]):
                ks[j] += 1
            elif sum(ks) > total and ks[j] > 1:
                ks[j] -= 1
        chosen = []
        for e, c, k in zip(cands, caps, ks):
            sel = set(rng.sample(c, k))
            chosen.append([p for p in c if p in sel])
        # every overridable parameter is used somewhere
        used = {p for s in chosen for p in s}
        for p in MATERIAL_OVERRIDABLE:
            if p in used:
                continue
            for j, (e, c) in enumerate(zip(cands, caps)):
                if p in c and len(chosen[j]) > 1:
                    # swap out the entry's most common parameter
                    chosen[j] = [q for q in c if q in (set(chosen[j][1:]) | {p})]
                    break
            used = {q for s in chosen for q in s}
        assert used == set(MATERIAL_OVERRIDABLE), set(MATERIAL_OVERRIDABLE) - used
        elements = []
        for e, sel in zip(cands, chosen):
            e["mnp"] = [dict(ParamId=p, Value=self.material_value(p, e["material"], e["wt"])) for p in sel]
            elements += [(e, x) for x in e["mnp"]]
        assert len(elements) == total
        # forced extremes of the value range
        def first(pred):
            for e, x in elements:
                if pred(e, x):
                    return x
            raise SystemExit("no element for a forced value")
        first(lambda e, x: x["ParamId"] == "Shrinking")["Value"] = Decimal(-1)
        first(lambda e, x: x["ParamId"] == "CrownBorderAngle")["Value"] = Decimal(65)
        # combinations
        combos = t["material_numeric_override_combinations"]
        small = [x for e, x in elements if Decimal("-0.05") <= x["Value"] <= Decimal("1.9")
                 and x["ParamId"] not in ("Shrinking", "ShrinkingBottom", "ProductionBlankRestrictionType")]
        rng.shuffle(small)
        plan = (["MaxValue"] * combos["MaxValue"] + ["MaxValue+Value"] * combos["MaxValue+Value"]
                + ["Value+MaxValue"] * combos["Value+MaxValue"]
                + ["MaxValue+MinValue+Value"] * combos["MaxValue+MinValue+Value"]
                + ["MinValue+Value"] * (combos["MinValue+Value"] - 1)
                + ["Value+MinValue"] * combos["Value+MinValue"])
        assert len(small) > len(plan)
        for x, combo in zip(small, plan):
            x["combo"] = combo
        # the minimum 4 on a connector area, as the last "MinValue+Value"
        ca = next(x for e, x in elements if x["ParamId"] == "ConnectorArea" and "combo" not in x)
        ca["combo"] = "MinValue+Value"
        ca["Value"] = max(ca["Value"], Decimal(6))
        for e, x in elements:
            combo = x.setdefault("combo", "Value")
            v = x["Value"]
            step = dec(NUMERIC_DEFS[x["ParamId"]][3])
            if "MaxValue" in combo:
                base = v if "Value" in combo.replace("MaxValue", "").replace("MinValue", "") else \
                    self.effective(e["wt"], x["ParamId"])[0]
                mx = quant(min(Decimal(2), max(Decimal("0.1"), base + step * rng.randint(2, 30))), step)
                if mx < base:
                    mx = Decimal(2)
                x["MaxValue"] = mx
            if "MinValue" in combo:
                mn = quant(max(Decimal("-0.05"), min(Decimal(4), v - step * rng.randint(1, 20))), step)
                x["MinValue"] = mn
            if combo == "MaxValue":
                del x["Value"]
        for k, n in combos.items():
            if k != "comment":
                assert sum(1 for e, x in elements if x["combo"] == k) == n, k
        ca["MinValue"] = Decimal(4)
        # forced extremes of the limits
        lim = [x for e, x in elements if x["combo"] in ("MaxValue+Value", "MaxValue+MinValue+Value")]
        lim[0]["MaxValue"] = Decimal(2)
        low = next(x for x in lim if x["Value"] <= Decimal("0.1") and x.get("MinValue", 0) <= x["Value"])
        low["MaxValue"] = Decimal("0.1")
        mins = [x for e, x in elements if "MinValue" in x and x is not ca]
        mins[0]["MinValue"] = Decimal("-0.05")
        # the repeated float text
        rep = t["repeated_float_text"]
        sev = [x for e, x in elements if x["combo"] == "Value" and x["ParamId"] in
               ("CementGapEnd", "CementGapThickness", "DistanceToAntagonist", "DistanceToNeighbor")]
        for x in rng.sample(sev, rep["count"]):
            x["text"] = rep["text"]
        # the element whose digits fine-tune the document length
        self.tune = next(x for e, x in elements if x["combo"] == "Value" and x["ParamId"] == "MinThickness"
                         and "text" not in x)
        self.tune["Value"] = Decimal("0.6")
        self.tune_base = "0.6"
        self.mnp_elements = elements

    def plan_material_textual(self):
        rng, t = self.rng, self.f["totals"]
        cands = [e for e in self.entries if not e["bare"]]
        # the denture-base and partial entries always carry textual overrides
        must = [e for e in cands if self.wt[e["wt"]]["name"] in ("ProstheticTooth", "PartialFramework",
                                                                 "AnatomicWaxup")]
        rest = [e for e in cands if e not in must]
        sel = must + rng.sample(rest, t["material_entries_with_textual"] - len(must))
        sel.sort(key=self.entries.index)
        options = []
        for e in sel:
            w = self.wt[e["wt"]]
            options.append([p for p in MATERIAL_TEXTUAL_ORDER if p in w["textual"]])
        total = t["material_textual_overrides"]
        ks = [min(len(o), 3) for o in options]
        while sum(ks) != total:
            j = rng.randrange(len(ks))
            if sum(ks) < total and ks[j] < len(options[j]):
                ks[j] += 1
            elif sum(ks) > total and ks[j] > 1:
                ks[j] -= 1
        chosen = []
        for o, k in zip(options, ks):
            chosen.append(o[:1] + sorted(rng.sample(o[1:], k - 1), key=o.index) if k > 1 else o[:1])
        target_bool = t["material_textual_override_values"]["false"] + t["material_textual_override_values"]["true"]

        def nbool():
            return sum(1 for c in chosen for p in c if p in BOOLEAN_TEXTUAL)
        guard = 0
        while nbool() != target_bool:
            guard += 1
            assert guard < 100000
            j = rng.randrange(len(chosen))
            c, o = chosen[j], options[j]
            unused = [p for p in o if p not in c]
            if nbool() > target_bool:
                out = [p for p in c if p in BOOLEAN_TEXTUAL]
                inn = [p for p in unused if p not in BOOLEAN_TEXTUAL]
            else:
                out = [p for p in c if p not in BOOLEAN_TEXTUAL and p != "PreparationType"]
                inn = [p for p in unused if p in BOOLEAN_TEXTUAL]
            if out and inn:
                c.remove(rng.choice(out))
                c.append(rng.choice(inn))
                c.sort(key=o.index)
        used = {p for c in chosen for p in c}
        assert len(used) == t["material_textual_override_param_ids"], used
        # values
        bool_slots = []
        for e, c in zip(sel, chosen):
            w = self.wt[e["wt"]]
            for p in c:
                if p == "PreparationType":
                    v = PREPARATION[w["name"]]
                elif p in BOOLEAN_TEXTUAL:
                    v = "false"
                else:
                    v = TEXT_DEFAULT_FOR_WORK_TYPE[p]
                item = [p, v]
                e["mtp"].append(item)
                if p in BOOLEAN_TEXTUAL:
                    bool_slots.append(item)
        trues = t["material_textual_override_values"]["true"]
        pref = [s for s in bool_slots if s[0] in ("SeparateWaxupScan", "AestheticPlateScan")]
        other = [s for s in bool_slots if s not in pref]
        picks = pref[:trues] + rng.sample(other, max(0, trues - len(pref)))
        for s in picks:
            s[1] = "true"

    # ---- writing ---------------------------------------------------------
    def build(self, picture_lengths=None, tune_digits=""):
        f = self.f
        w = Writer()
        self.tune["text"] = self.tune_base + tune_digits
        w.open(0, "WorkParameterDB")
        w.text(1, "Name", f["name"])
        w.open(1, "Materials")
        w.raw("    <MaterialSortOrderRaw>")
        for m in GLOBAL_MATERIALS:
            w.raw("\t\t" + m[0])
        w.raw("    </MaterialSortOrderRaw>")
        w.open(2, "MaterialProperties")
        w.open(3, "MaterialProperty")
        w.text(4, "ShortName", f["material_property"])
        w.close(3, "MaterialProperty")
        w.close(2, "MaterialProperties")
        w.open(2, "MaterialList")
        for name, image, display, nobridge, compatible in GLOBAL_MATERIALS:
            w.open(3, "Material")
            w.text(4, "ShortName", name)
            if image is not None:
                w.text(4, "ImageName", image)
            if display is not None:
                w.text(4, "DisplayName", display)
            if nobridge is not None:
                w.text(4, "NoBridgeConnectors", b(nobridge))
            if name in COLOR_PARAMETERS:
                kind, vals, default = COLOR_PARAMETERS[name]
                w.open(4, "MaterialParameters")
                w.open(5, "MaterialParameter", {"MatPropId": f["material_property"]})
                w.open(6, "MaterialParameterValues")
                if kind == "plain":
                    w.open(7, "Values")
                    for v in vals:
                        w.text(8, "Value", v)
                    w.close(7, "Values")
                else:
                    for cname, cvals in vals:
                        w.open(7, "MaterialParameterCategory")
                        w.text(8, "ShortName", cname)
                        w.open(8, "Values")
                        for v in cvals:
                            w.text(9, "Value", v)
                        w.close(8, "Values")
                        w.close(7, "MaterialParameterCategory")
                w.close(6, "MaterialParameterValues")
                w.text(6, "DefaultValue", default)
                w.close(5, "MaterialParameter")
                w.close(4, "MaterialParameters")
            if compatible is not None:
                w.open(4, "CompatibleMaterialNames")
                if compatible:
                    w.text(5, "MaterialId", compatible)
                else:
                    w.empty(5, "MaterialId")
                w.close(4, "CompatibleMaterialNames")
            w.close(3, "Material")
        w.close(2, "MaterialList")
        w.open(2, "MaterialListLayout")
        lay = f["material_list_layout"]
        w.text(3, "Columns", str(lay["Columns"]))
        w.text(3, "RowHeight", str(lay["RowHeight"]))
        w.text(3, "ShowMaterialName", b(lay["ShowMaterialName"]))
        w.close(2, "MaterialListLayout")
        w.open(2, "MaterialImages")
        for i, pname in enumerate(f["picture_names"]):
            w.open(3, "MaterialImage")
            w.text(4, "Name", pname)
            if picture_lengths is None:
                content = "A" * 4
            else:
                content = picture_lengths[i]
            w.text(4, "Base64Content", content)
            w.close(3, "MaterialImage")
        w.close(2, "MaterialImages")
        w.close(1, "Materials")
        w.open(1, "WorkTypes")
        self.write_parameters(w)
        self.write_work_types(w)
        w.close(1, "WorkTypes")
        self.write_treatment(w)
        w.close(0, "WorkParameterDB")
        text = "\n".join(w.lines)
        return ("\ufeff" + '<?xml version="1.0" encoding="utf-8"?>\n' + text).encode("utf-8")

    def write_parameters(self, w):
        f = self.f
        w.open(2, "NumericParameters")
        for ep in f["enumerative_parameters"]:
            w.open(3, "NumericParameterEnumerative")
            w.text(4, "ShortName", ep["ShortName"])
            w.text(4, "HiddenFromUser", b("HiddenFromUser" in ep["flags"]))
            w.text(4, "AdvancedParameter", b("AdvancedParameter" in ep["flags"]))
            if "ExcludeInMultiDieMode" in ep["flags"]:
                w.text(4, "ExcludeInMultiDieMode", "true")
            w.text(4, "DefaultValue", str(ep["default"]))
            w.open(4, "PossibleValues")
            for kw, val in ep["values"]:
                w.text(5, "Value", str(val), {"Keyword": kw})
            w.close(4, "PossibleValues")
            w.close(3, "NumericParameterEnumerative")
        for name in self.numeric_names:
            d, lo, hi, st, unit = NUMERIC_DEFS[name]
            w.open(3, "NumericParameter")
            w.text(4, "ShortName", name)
            w.text(4, "HiddenFromUser", b(name in NUMERIC_HIDDEN))
            w.text(4, "AdvancedParameter", b(name in NUMERIC_ADVANCED))
            if name in NUMERIC_EXCLUDE:
                w.text(4, "ExcludeInMultiDieMode", "true")
            w.text(4, "DefaultValue", d)
            w.text(4, "MinValue", lo)
            w.text(4, "MaxValue", hi)
            w.text(4, "StepSize", st)
            if unit:
                w.text(4, "Unit", unit)
            else:
                w.empty(4, "Unit")
            w.close(3, "NumericParameter")
        w.close(2, "NumericParameters")
        w.open(2, "TextualParameters")
        for tp in f["textual_parameters"]:
            name = tp["ShortName"]
            w.open(3, "TextualParameter")
            w.text(4, "ShortName", name)
            w.text(4, "HiddenFromUser", b(tp.get("hidden", False)))
            w.text(4, "AdvancedParameter", b(tp.get("advanced", False)))
            if name == "ImplantType":
                self.write_implant_dependents(w)
            elif name not in WITHOUT_DEPENDENT_LIST:
                w.empty(4, "DependentParameterList")
            w.open(4, "TextualParameterValues")
            w.open(5, "Values")
            if name in RESTRICTED_TEXTUAL:
                restriction = RESTRICTED_TEXTUAL[name]
                for v, r in restriction["values"]:
                    w.text(6, "Value", v, {"MaterialRestrictionName": r})
            else:
                vals = tp["values"] if "values" in tp else STIPPLE_PATTERNS
                for v in vals:
                    w.text(6, "Value", v)
            w.close(5, "Values")
            if name in RESTRICTED_TEXTUAL:
                w.open(5, "MaterialRestrictionList")
                for rname, allowed in RESTRICTED_TEXTUAL[name]["restrictions"]:
                    w.open(6, "MaterialRestriction", {"RestrictionName": rname})
                    for a in allowed:
                        w.text(7, "AllowedMaterial", a)
                    w.close(6, "MaterialRestriction")
                w.close(5, "MaterialRestrictionList")
            w.close(4, "TextualParameterValues")
            if tp.get("use_last_selected"):
                w.text(4, "UseLastSelectedValueAsDefaultInProject", "true")
            default = tp.get("default", STIPPLE_PATTERNS[0])
            w.text(4, "DefaultValue", default)
            w.close(3, "TextualParameter")
        w.close(2, "TextualParameters")

    def write_implant_dependents(self, w):
        w.open(4, "DependentParameterList")
        w.open(5, "DependentTextualParameter")
        w.text(6, "ShortName", "MaterialAbutment")
        for gid in ["CustomAbutment", "CustomAbutmentManual"]:
            w.open(6, "ValueGroup", {"valueId": gid})
            for v in ABUTMENT_MATERIALS:
                w.text(7, "Value", v)
            w.close(6, "ValueGroup")
        w.close(5, "DependentTextualParameter")
        w.open(5, "DependentTextualParameter")
        w.text(6, "ShortName", "ScanAbutmentScan")
        w.text(6, "HiddenFromUser", "true")
        for gid, vals in SCAN_ABUTMENT_GROUPS:
            w.open(6, "ValueGroup", {"valueId": gid})
            for v in vals:
                w.text(7, "Value", v)
            w.close(6, "ValueGroup")
        w.close(5, "DependentTextualParameter")
        w.close(4, "DependentParameterList")

    def write_work_types(self, w):
        w.open(2, "WorkTypeList")
        cyc = 0
        for i, wt in enumerate(self.wt):
            if wt["name"] == "MissingTooth":
                order = O_MISSING
            else:
                order = ORDER_CYCLE[cyc % len(ORDER_CYCLE)]
                cyc += 1
            w.open(3, "WorkType")
            for child in order:
                if child == "ShortName":
                    w.text(4, "ShortName", wt["name"])
                elif child == "ExcludeInMultiDieMode":
                    w.text(4, child, b(wt["E"]))
                elif child == "AutoConnector":
                    w.text(4, child, b(wt["A"]))
                elif child == "ConnectorPossible":
                    w.text(4, child, b(wt["C"]))
                elif child == "SeparateGingivaScanPossible":
                    w.text(4, child, b(wt["G"]))
                elif child in ("RequiresAdvancedModule", "ImplantPossible"):
                    w.text(4, child, "false")
                elif child == "ConnectorCanConnectThrough":
                    w.text(4, child, "true")
                elif child == "WorkTypeNumericParameters":
                    self.write_wt_numeric(w, i, wt)
                elif child == "MaterialList":
                    self.write_wt_materials(w, i, wt)
                elif child == "WorkTypeTextualParameters":
                    w.open(4, "WorkTypeTextualParameters")
                    for p in wt["textual"]:
                        w.open(5, "WorkTypeTextualParameter", {"ParamId": p})
                        v = PREPARATION[wt["name"]] if p == "PreparationType" else TEXT_DEFAULT_FOR_WORK_TYPE[p]
                        w.text(6, "Value", v)
                        w.close(5, "WorkTypeTextualParameter")
                    w.close(4, "WorkTypeTextualParameters")
            w.close(3, "WorkType")
        w.close(2, "WorkTypeList")

    def write_wt_numeric(self, w, i, wt):
        w.open(4, "WorkTypeNumericParameters")
        for p in wt["numeric"]:
            o = self.wt_override.get((i, p))
            if not o:
                w.empty(5, "WorkTypeNumericParameter", {"ParamId": p})
            else:
                w.open(5, "WorkTypeNumericParameter", {"ParamId": p})
                for k in ("MaxValue", "MinValue", "Value"):
                    if k in o:
                        w.text(6, k, fmt(o[k]))
                w.close(5, "WorkTypeNumericParameter")
        for p in wt["enum"]:
            v = WORK_TYPE_ENUM_VALUES.get((wt["name"], p))
            if v is None:
                w.empty(5, "WorkTypeNumericParameterEnumerative", {"ParamId": p})
            else:
                w.open(5, "WorkTypeNumericParameterEnumerative", {"ParamId": p})
                w.text(6, "DefaultValue", str(v))
                w.close(5, "WorkTypeNumericParameterEnumerative")
        w.close(4, "WorkTypeNumericParameters")

    def write_wt_materials(self, w, i, wt):
        w.open(4, "MaterialList")
        for e in (e for e in self.entries if e["wt"] == i):
            if e["bare"]:
                w.empty(5, "Material", {"Id": e["material"]})
                continue
            w.open(5, "Material", {"Id": e["material"]})
            w.open(6, "MaterialNumericParameters")
            for x in e["mnp"]:
                w.open(7, "MaterialNumericParameter", {"ParamId": x["ParamId"]})
                combo = x["combo"]
                order = {"Value": ["Value"], "MinValue+Value": ["MinValue", "Value"],
                         "Value+MinValue": ["Value", "MinValue"], "MaxValue+Value": ["MaxValue", "Value"],
                         "Value+MaxValue": ["Value", "MaxValue"], "MaxValue": ["MaxValue"],
                         "MaxValue+MinValue+Value": ["MaxValue", "MinValue", "Value"]}[combo]
                for k in order:
                    if k == "Value" and "text" in x:
                        w.text(8, k, x["text"])
                    else:
                        w.text(8, k, fmt(x[k]))
                w.close(7, "MaterialNumericParameter")
            for p, v in e["mnpe"]:
                w.open(7, "MaterialNumericParameterEnumerative", {"ParamId": p})
                w.text(8, "DefaultValue", str(v))
                w.close(7, "MaterialNumericParameterEnumerative")
            w.close(6, "MaterialNumericParameters")
            if e["mtp"]:
                w.open(6, "MaterialTextualParameters")
                for p, v in e["mtp"]:
                    w.open(7, "MaterialTextualParameter", {"ParamId": p})
                    w.text(8, "Value", v)
                    w.close(7, "MaterialTextualParameter")
                w.close(6, "MaterialTextualParameters")
            w.close(5, "Material")
        w.close(4, "MaterialList")

    def write_treatment(self, w):
        w.open(1, "TreatmentParameterList")
        for tp in self.f["treatment_parameters"]:
            w.open(2, "TreatmentParameter")
            w.text(3, "ShortName", tp["ShortName"])
            w.open(3, "TreatmentParameterValues")
            w.open(4, "TreatmentParameterCategory")
            w.text(5, "ShortName", tp["category"])
            w.open(5, "Values")
            for v in tp["values"]:
                if v in tp["disabled_on_single_jaw"]:
                    w.text(6, "Value", v, {"disabledOnSingleJaw": "true"})
                else:
                    w.text(6, "Value", v)
            w.close(5, "Values")
            w.close(4, "TreatmentParameterCategory")
            w.close(3, "TreatmentParameterValues")
            w.text(3, "DefaultValue", tp["DefaultValue"])
            if tp["DefaultValueOnBothJaws"] is not None:
                w.text(3, "DefaultValueOnBothJaws", tp["DefaultValueOnBothJaws"])
            w.close(2, "TreatmentParameter")
        w.close(1, "TreatmentParameterList")

    # ---- pictures and the exact length ---------------------------------
    def picture_targets(self, budget):
        """23 Base64 lengths (multiples of 4) in the stated range that add up to `budget`."""
        f = self.f
        lo, hi = f["picture_base64_length"]["min"], f["picture_base64_length"]["max"]
        n = len(f["picture_names"])
        rng = random.Random(SEED + 1)
        assert budget % 4 == 0
        inner = [rng.randint(lo // 4 + 300, hi // 4 - 300) for _ in range(n - 2)]
        want = budget // 4 - lo // 4 - hi // 4
        while sum(inner) != want:
            j = rng.randrange(len(inner))
            step = 1 if sum(inner) < want else -1
            if lo // 4 < inner[j] + step < hi // 4:
                inner[j] += step
        quarters = [lo // 4, hi // 4] + inner
        # the smallest picture is the last one (a 300 px titanium swatch), the largest the first
        order = [1] + list(range(2, n)) + [0]
        return [4 * quarters[k] for k in order]


def generate(facts_path):
    with open(facts_path, encoding="utf-8") as fh:
        facts = json.load(fh)
    bld = Builder(facts)
    total = facts["total_length"]
    n = len(facts["picture_names"])
    skeleton = bld.build()
    rest = len(skeleton) - 4 * n
    budget = total - rest
    tune = budget % 4
    budget -= tune
    targets = bld.picture_targets(budget)
    px = facts["picture_pixels"]
    contents = []
    rng = random.Random(SEED + 2)
    for i, (pname, target) in enumerate(zip(facts["picture_names"], targets)):
        if target == facts["picture_base64_length"]["min"]:
            size = px["min"]
        elif target == facts["picture_base64_length"]["max"]:
            size = px["max"]
        else:
            # bigger files are bigger pictures, with a little spread
            lo_len, hi_len = facts["picture_base64_length"]["min"], facts["picture_base64_length"]["max"]
            size = px["min"] + (px["max"] - px["min"]) * (target - lo_len) // (hi_len - lo_len)
            size = max(px["min"] + 1, min(px["max"] - 1, size + rng.randint(-6, 6)))
        png = png_with_base64_length(size, PICTURE_COLOURS[pname], SEED + 10 + i, target)
        contents.append(base64.b64encode(png).decode("ascii"))
    digits = "".join(str(1 + k) for k in range(tune))
    doc = bld.build(contents, digits)
    if len(doc) != total:
        raise SystemExit(f"document has {len(doc)} bytes, expected {total}")
    return doc


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--facts", default=os.path.join(DATA, "builtin_facts.json"))
    ap.add_argument("--out", default=os.path.join(DATA, "work_parameter_db.xml"))
    args = ap.parse_args()
    doc = generate(args.facts)
    with open(args.out, "wb") as fh:
        fh.write(doc)
    print(f"wrote {args.out}: {len(doc)} bytes")


if __name__ == "__main__":
    sys.exit(main())
